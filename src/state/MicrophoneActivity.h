#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/Time.h"

namespace lw {

// Which other processes take microphone input. The label is set only when exactly one does and
// its application name is known.
struct MicrophoneActivitySummary {
  std::int64_t activeExternalInputCount = 0;
  std::optional<std::string> displayLabel;

  bool operator==(const MicrophoneActivitySummary&) const = default;
};

namespace microphone_activity {
// At least one other process runs microphone input.
struct Active {
  MicrophoneActivitySummary summary;
  bool operator==(const Active&) const = default;
};
// The process list was read and no other process runs input.
struct Inactive {
  bool operator==(const Inactive&) const = default;
};
// The process list or a process property could not be read.
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
}  // namespace microphone_activity

using MicrophoneActivityState =
    std::variant<microphone_activity::Active, microphone_activity::Inactive,
                 microphone_activity::Unavailable>;

inline bool isActive(const MicrophoneActivityState& state) {
  return std::holds_alternative<microphone_activity::Active>(state);
}

// One report of the microphone activity monitor, stamped on the continuous clock.
struct MicrophoneActivityObservation {
  MicrophoneActivityState state = microphone_activity::Inactive{};
  ContinuousInstant observedAt{};
};

}  // namespace lw
