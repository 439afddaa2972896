#pragma once

// The deployment address the user saved: the canonical text of a validated DeploymentURL under
// "desktop-companion.deployment-url.v1" in the user defaults. Nothing else is stored there, and
// the store never removes it.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/async/WriteBehindUserDefaults.h"

namespace lw {

inline constexpr std::string_view kDeploymentURLKey = "desktop-companion.deployment-url.v1";

// The defaults file could not keep a saved address.
class DeploymentSettingsSaveError : public std::runtime_error {
 public:
  DeploymentSettingsSaveError() : std::runtime_error("the deployment address could not be saved") {}
};

class DeploymentSettingsStore {
 public:
  virtual ~DeploymentSettingsStore() = default;
  // The stored text; none when nothing or no string is stored.
  virtual asio::awaitable<std::optional<std::string>> loadDeploymentURL() = 0;
  // Replaces the stored text and returns once it is on disk; throws DeploymentSettingsSaveError
  // when the write failed, and the earlier text stays the stored one.
  virtual asio::awaitable<void> saveDeploymentURL(std::string text) = 0;
};

// Reads answer from the defaults' memory; a save waits for its own write, which the defaults
// make after every change queued before it, so loads and saves never see half a value.
class UserDefaultsDeploymentSettingsStore final : public DeploymentSettingsStore {
 public:
  explicit UserDefaultsDeploymentSettingsStore(std::shared_ptr<WriteBehindUserDefaults> defaults,
                                               std::string key = std::string(kDeploymentURLKey));

  asio::awaitable<std::optional<std::string>> loadDeploymentURL() override;
  asio::awaitable<void> saveDeploymentURL(std::string text) override;

 private:
  std::string key_;
  std::shared_ptr<WriteBehindUserDefaults> defaults_;
};

}  // namespace lw
