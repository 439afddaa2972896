#pragma once

#include <variant>

#include "state/ServiceEvent.h"
#include "state/UserIntent.h"

namespace lw {

// One input of the coordinator's loop: a user intent or a service event.
using StateMachineInput = std::variant<UserIntent, ServiceEvent>;

}  // namespace lw
