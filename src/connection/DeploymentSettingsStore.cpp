/*
 * Loads and saves one string in the write-behind defaults, and puts the earlier value back when a
 * save is refused.
 */
#include "connection/DeploymentSettingsStore.h"

#include <utility>

namespace lw {

UserDefaultsDeploymentSettingsStore::UserDefaultsDeploymentSettingsStore(std::shared_ptr<WriteBehindUserDefaults> defaults,
                                                                         std::string key)
    : key_(std::move(key)), defaults_(std::move(defaults)) {}

asio::awaitable<std::optional<std::string>> UserDefaultsDeploymentSettingsStore::loadDeploymentURL() {
  co_return defaults_->string(key_).value();
}

asio::awaitable<void> UserDefaultsDeploymentSettingsStore::saveDeploymentURL(std::string text) {
  // Read before the change is queued, because afterwards the defaults' memory may already answer
  // with the new text.
  const std::optional<std::string> previous = defaults_->string(key_).value();
  DefaultsChanges changes;
  changes.setString(key_, text);
  if (co_await defaults_->applyAndWait(std::move(changes))) co_return;
  // A refused address must not be what the next pairing loads: the earlier one stands again.
  DefaultsChanges restore;
  // Having had no earlier address is a state to restore too: the key is removed, not set to an
  // empty text.
  if (previous) {
    restore.setString(key_, *previous);
  } else {
    restore.remove(key_);
  }
  (void)co_await defaults_->applyAndWait(std::move(restore));
  throw DeploymentSettingsSaveError();
}

}  // namespace lw
