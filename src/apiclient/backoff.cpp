/*
 * Computes each retry wait from the one before it, with jitter from a generator that each calling
 * thread seeds once for itself, so concurrent draws need no lock.
 */
#include "apiclient/backoff.h"

#include <cmath>
#include <cstring>
#include <random>

#include "core/codec.h"

namespace talvo::apiclient {

RandomSource DefaultRandomSource() {
  return [] {
    thread_local std::mt19937_64 generator = [] {
      std::string seed = RandomBytes(sizeof(uint64_t));
      uint64_t value = 0;
      std::memcpy(&value, seed.data(), sizeof value);
      return std::mt19937_64(value);
    }();
    return generator();
  };
}

Duration nextBackoff(Duration current, Duration max_backoff, const RandomSource& random) {
  constexpr double kTwoTo53 = 9007199254740992.0;
  // Dropping 11 bits leaves 53, which a double holds exactly, so u cannot round up to 1.
  const double u = static_cast<double>(random() >> 11) / kTwoTo53;
  const double next = static_cast<double>(current.count()) * (1.5 + u);
  // Compare in floating point first: a product beyond the int64 range must
  // not be converted.
  if (next >= static_cast<double>(max_backoff.count())) return max_backoff;
  return Duration(static_cast<int64_t>(std::trunc(next)));
}

}  // namespace talvo::apiclient
