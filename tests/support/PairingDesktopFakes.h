#pragma once

// The desktop around a pairing, for tests that pair against the fake deployment: a browser that
// only notes the addresses it is asked to open, a desktop that already names this application
// as the callback scheme's handler, and a spool with no recordings to reconnect.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection/InstallationIdentity.h"
#include "connection/WebAuthenticationSession.h"

namespace lw::test {

class RecordingLauncher final : public DefaultBrowserLaunching {
 public:
  asio::awaitable<bool> open(std::string url) override {
    opened.push_back(std::move(url));
    co_return true;
  }
  std::vector<std::string> opened;
};

class RegisteredScheme final : public CustomSchemeApplicationRegistry {
 public:
  explicit RegisteredScheme(std::filesystem::path application) : application_(std::move(application)) {}
  asio::awaitable<std::optional<std::filesystem::path>> defaultApplicationURL(std::string) override {
    co_return application_;
  }
  asio::awaitable<void> setDefaultApplication(std::filesystem::path, std::string) override { co_return; }

 private:
  std::filesystem::path application_;
};

class NoCandidates final : public ReconnectDeviceCandidateProviding {
 public:
  asio::awaitable<std::set<std::string>> reconnectDeviceCandidates(DeploymentURL, DeploymentID) override {
    co_return std::set<std::string>{};
  }
};

}  // namespace lw::test
