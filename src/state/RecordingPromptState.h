#pragma once

#include <optional>
#include <variant>

#include "core/Uuid.h"

namespace lw {

// The start or stop question the state machine wants shown. Each showing carries its own attempt
// id; an answer naming another attempt is refused.
namespace prompt {
struct ConfirmStart {
  Uuid attempt;
  bool operator==(const ConfirmStart&) const = default;
};
struct ConfirmManualStart {
  Uuid attempt;
  bool operator==(const ConfirmManualStart&) const = default;
};
struct ConfirmStop {
  Uuid attempt;
  bool operator==(const ConfirmStop&) const = default;
};
struct ConfirmAutomaticStartOptIn {
  Uuid attempt;
  bool operator==(const ConfirmAutomaticStartOptIn&) const = default;
};
struct None {
  bool operator==(const None&) const = default;
};
}  // namespace prompt

// Cases in declaration order, so a value-initialized variant is ConfirmStart: say prompt::None{}
// when no prompt is meant.
using RecordingPromptState =
    std::variant<prompt::ConfirmStart, prompt::ConfirmManualStart, prompt::ConfirmStop,
                 prompt::ConfirmAutomaticStartOptIn, prompt::None>;

// The attempt id of the prompt shown, nothing for None.
inline std::optional<Uuid> attempt(const RecordingPromptState& prompt) {
  return std::visit(
      [](const auto& shown) -> std::optional<Uuid> {
        if constexpr (requires { shown.attempt; }) {
          return shown.attempt;
        } else {
          return std::nullopt;
        }
      },
      prompt);
}

}  // namespace lw
