#pragma once

// The JSON reader's refusal reasons as short texts, for tables of decoding outcomes.

#include <string>

#include "core/Json.h"

namespace lw::testing {

inline std::string jsonReasonName(json::JsonError::Reason reason) {
  using R = json::JsonError::Reason;
  switch (reason) {
    case R::oversize: return "oversize";
    case R::syntax: return "syntax";
    case R::tooDeep: return "tooDeep";
    case R::duplicateKey: return "duplicateKey";
    case R::notAnObject: return "notAnObject";
    case R::missingKey: return "missingKey";
    case R::unexpectedKey: return "unexpectedKey";
    case R::wrongType: return "wrongType";
    case R::notAnInteger: return "notAnInteger";
    case R::outOfRange: return "outOfRange";
    case R::invalidValue: return "invalidValue";
  }
  return "unknown";
}

}  // namespace lw::testing
