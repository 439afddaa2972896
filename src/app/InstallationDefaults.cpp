#include "app/InstallationDefaults.h"

#include "app/RecordingAutomationPreferences.h"
#include "app/UserDefaultsKeys.h"

namespace lw {

bool InstallationDefaults::initialLoginRegistrationPending() const {
  DefaultsRead<bool> stored = defaults->boolean(defaults_key::kInitialLoginRegistrationPending);
  if (stored.value()) return *stored.value();

  const bool pending = defaults->isEmpty();
  if (!pending && !defaults->object(defaults_key::kStopDelay)) {
    defaults->setInteger(defaults_key::kStopDelay, seconds(RecordingStopDelay::fiveMinutes));
  }
  defaults->setBool(defaults_key::kInitialLoginRegistrationPending, pending);
  return pending;
}

}  // namespace lw
