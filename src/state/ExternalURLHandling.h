#pragma once

#include <string>

#include "state/AppEffectHandling.h"

namespace lw {

// An effect handler that also takes URLs handed to the application (sign-in callbacks of the
// pairing flow). Returns at once; what the URL led to comes back only through `send`.
class ExternalURLHandling {
 public:
  virtual ~ExternalURLHandling() = default;
  virtual void handleExternalURL(const std::string& url, const ServiceEventSender& send) = 0;
};

}  // namespace lw
