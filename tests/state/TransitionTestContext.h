#pragma once

// A transition context for tests: fixed clock readings and numbered ids, so that the expected
// states and effects can be written out. The n-th id drawn is numberedUuid(n).

#include <cstdint>
#include <memory>

#include "state/TransitionContext.h"

namespace lw::testing {

inline Uuid numberedUuid(std::uint16_t n) {
  Uuid::Bytes bytes{};
  bytes[6] = 0x40;  // version 4, so that the ids look like the real ones
  bytes[8] = 0x80;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n & 0xff);
  return Uuid(bytes);
}

inline TransitionContext numberedContext(ContinuousInstant now = ContinuousInstant{},
                                         WallDate wallNow = WallDate{}) {
  auto drawn = std::make_shared<std::uint16_t>(0);
  return TransitionContext{now, wallNow, [drawn] { return numberedUuid(++*drawn); }};
}

}  // namespace lw::testing
