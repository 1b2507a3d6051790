// Deadline arithmetic that saturates instead of wrapping: a very long
// duration (a configured interval of thousands of years, say) gives a deadline
// at the end of time, never one in the past that would fire at once.
#pragma once

#include <chrono>
#include <limits>

#include "core/context.h"
#include "core/duration.h"

namespace talvo {

// `t + d`, clamped to the range of SteadyTime.
inline SteadyTime SaturatingAdd(SteadyTime t, Duration d) {
  using Rep = Duration::rep;
  Rep base = t.time_since_epoch().count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    return d.count() > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Duration(sum));
}

// The deadline `d` from now, saturated.
inline SteadyTime DeadlineIn(Duration d) { return SaturatingAdd(std::chrono::steady_clock::now(), d); }

}  // namespace talvo
