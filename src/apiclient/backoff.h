// Jittered exponential growth of the retry delay.
#pragma once

#include <cstdint>
#include <functional>

#include "core/duration.h"

namespace talvo::apiclient {

// A source of 64 uniformly random bits. It may be called from several
// threads at once.
using RandomSource = std::function<uint64_t()>;

// The default source: a per-thread generator seeded from the operating
// system's secure random source.
RandomSource DefaultRandomSource();

// The delay after `current`: current * (1.5 + u), with u = (53 random bits) /
// 2^53 drawn from `random` (0 <= u < 1), truncated to whole nanoseconds and at
// most `max_backoff`.
Duration nextBackoff(Duration current, Duration max_backoff, const RandomSource& random);

}  // namespace talvo::apiclient
