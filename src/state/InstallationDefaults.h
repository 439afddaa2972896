#pragma once

#include <memory>

#include "core/UserDefaults.h"

namespace lw {

// The application's own persistent defaults, which tell a fresh installation from an existing
// one. The defaults file is the application's persistent domain: empty on a fresh installation.
// The application entry builds one only when it runs as the installed application.
struct InstallationDefaults {
  std::shared_ptr<UserDefaults> defaults;

  // Whether the first registration to start at login is still to be made; written back under
  // "installation.initialLoginRegistrationPending". A stored Boolean wins. Otherwise an empty
  // domain is a fresh installation (true); a used one is not (false), and when it has no stored
  // stop delay it keeps the five minutes it ran with before the delay was stored.
  bool initialLoginRegistrationPending() const;
};

}  // namespace lw
