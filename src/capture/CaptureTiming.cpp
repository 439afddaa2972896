/*
 * Converts host-clock ticks to nanoseconds in integer arithmetic and builds a signed difference
 * between two host times on that conversion. Neither function keeps state, and each step that
 * could overflow is tested before its result is used.
 */
#include "capture/CaptureTiming.h"

#include <limits>

namespace lw {

std::optional<std::uint64_t> CaptureTiming::elapsedNanoseconds(std::uint64_t hostTime, std::uint64_t anchor,
                                                               Timebase timebase) {
  if (hostTime < anchor || timebase.numerator == 0 || timebase.denominator == 0) return std::nullopt;
  std::uint64_t elapsed = hostTime - anchor;
  // Dividing first keeps the products small without losing the floor: 10 ticks at 125/3 give
  // quotient 3 and remainder 1, so 3 × 125 + floor(125 / 3) = 416, the same as floor(1250 / 3).
  std::uint64_t quotient = elapsed / timebase.denominator;
  std::uint64_t remainder = elapsed % timebase.denominator;
  std::uint64_t whole = 0;
  std::uint64_t partial = 0;
  std::uint64_t sum = 0;
  if (__builtin_mul_overflow(quotient, timebase.numerator, &whole)) return std::nullopt;
  if (__builtin_mul_overflow(remainder, timebase.numerator, &partial)) return std::nullopt;
  if (__builtin_add_overflow(whole, partial / timebase.denominator, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::int64_t> CaptureTiming::driftNanoseconds(std::optional<std::uint64_t> a,
                                                            std::optional<std::uint64_t> b, Timebase timebase) {
  if (!a || !b || *a == 0 || *b == 0) return std::nullopt;
  std::optional<std::uint64_t> nanosA = elapsedNanoseconds(*a, 0, timebase);
  std::optional<std::uint64_t> nanosB = elapsedNanoseconds(*b, 0, timebase);
  if (!nanosA || !nanosB) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (*nanosA >= *nanosB) {
    std::uint64_t later = *nanosA - *nanosB;
    if (later > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(later);
  }
  std::uint64_t earlier = *nanosB - *nanosA;
  // The negative side reaches one further than the positive. A magnitude of 2^63 has no positive
  // signed counterpart to negate, so the next line returns the minimum directly.
  if (earlier > kMaxPositive + 1) return std::nullopt;
  if (earlier == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(earlier);
}

}  // namespace lw
