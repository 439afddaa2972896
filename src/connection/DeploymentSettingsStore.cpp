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
  DefaultsChanges changes;
  changes.setString(key_, text);
  if (!co_await defaults_->applyAndWait(std::move(changes))) throw DeploymentSettingsSaveError();
}

}  // namespace lw
