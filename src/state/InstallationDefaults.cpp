#include "state/InstallationDefaults.h"

#include <utility>

#include "state/RecordingAutomationPreferences.h"
#include "state/UserDefaultsKeys.h"

namespace lw {

bool InstallationDefaults::initialLoginRegistrationPending() const {
  DefaultsRead<bool> stored = defaults->boolean(defaults_key::kInitialLoginRegistrationPending);
  if (stored.value()) return *stored.value();

  const bool pending = defaults->isEmpty();
  // One write: a crash must not leave the delay stored without the flag that explains it.
  DefaultsChanges changes;
  if (!pending && !defaults->object(defaults_key::kStopDelay)) {
    changes.setInteger(defaults_key::kStopDelay, seconds(RecordingStopDelay::fiveMinutes));
  }
  changes.setBool(defaults_key::kInitialLoginRegistrationPending, pending);
  defaults->apply(std::move(changes));
  return pending;
}

}  // namespace lw
