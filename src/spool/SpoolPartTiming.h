#pragma once

// Where a part lies on the recording's timeline clock, when capture could tell.

#include <cstdint>
#include <variant>

#include "core/Json.h"
#include "records/WireJson.h"

namespace lw {

// The cases live at namespace scope so that their member initializers are usable while
// SpoolPartTiming is still being defined.
struct SpoolPartTimingAvailable {
  std::int64_t clockEpoch = 0;
  std::uint64_t startOffsetNanoseconds = 0;
  std::uint64_t endOffsetNanoseconds = 0;
  std::int64_t pcmFrameCount = 0;
  bool operator==(const SpoolPartTimingAvailable&) const = default;
};

struct SpoolPartTimingUnavailable {
  std::int64_t pcmFrameCount = 0;
  bool operator==(const SpoolPartTimingUnavailable&) const = default;
};

struct SpoolPartTiming {
  using Available = SpoolPartTimingAvailable;
  using Unavailable = SpoolPartTimingUnavailable;
  using Case = std::variant<Available, Unavailable>;

  Case value;

  bool operator==(const SpoolPartTiming&) const = default;

  bool isAvailable() const { return std::holds_alternative<Available>(value); }
  std::int64_t pcmFrameCount() const;

  // The range rules: frame count 1…2^53 − 1; when available, epoch 0…2^53 − 1 and
  // start < end < 2^53. Throws SpoolError (invalidManifest).
  void validate() const;
  // The same rules as a test, for callers that report their own error.
  bool isValid() const;

  // {"alignment_status", then the keys of the case}, in that order.
  records::WireJson toJson() const;
  // Exactly the keys of the case named by "alignment_status": otherwise SpoolError
  // (invalidManifest). Missing or mistyped members are json::JsonError. No range rules.
  static SpoolPartTiming fromJson(const json::Value& value);
};

}  // namespace lw
