#pragma once

// Outcomes as short texts, so that one table can show which rule refused an input: "ok", a
// desktop connection error ("callback_malformed") or a JSON reader error naming its member
// ("json.invalidValue:retry_after_ms").

#include <functional>
#include <string>
#include <string_view>

#include "connection/DesktopCompanionClientError.h"
#include "core/Json.h"
#include "support/JsonReasonName.h"

namespace lw::testing {

inline std::string outcomeOf(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const DesktopCompanionClientError& error) {
    return std::string(toString(error.code()));
  } catch (const json::JsonError& error) {
    return "json." + jsonReasonName(error.reason()) + ":" + error.key();
  }
}

// Parses the text strictly, as every answer is read, and decodes it as Record.
template <class Record>
std::string decodeOutcome(std::string_view text) {
  return outcomeOf([&] { Record::fromJson(json::parseStrict(text)); });
}

}  // namespace lw::testing
