#pragma once

#include <cstdint>
#include <optional>

namespace lw {

// Host-time arithmetic. Every product is checked: a result that does not fit in 64 bits is
// absent rather than wrapped.
struct CaptureTiming {
  // host ticks × numerator ÷ denominator = nanoseconds.
  struct Timebase {
    std::uint64_t numerator = 1;
    std::uint64_t denominator = 1;
    bool operator==(const Timebase&) const = default;
  };

  // floor((hostTime − anchor) × numerator ÷ denominator) without a wider intermediate; absent
  // before the anchor, for a zero timebase part, or when the result does not fit.
  static std::optional<std::uint64_t> elapsedNanoseconds(std::uint64_t hostTime, std::uint64_t anchor,
                                                         Timebase timebase);

  // How much later (positive) host time `a` is than `b`, in nanoseconds; absent unless both are
  // present and non-zero, the timebase is usable and the difference fits.
  static std::optional<std::int64_t> driftNanoseconds(std::optional<std::uint64_t> a,
                                                      std::optional<std::uint64_t> b, Timebase timebase);
};

}  // namespace lw
