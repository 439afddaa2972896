#pragma once

// The sign-in's desktop services: the default browser through xdg-open, and the application as
// the handler of its callback scheme through a desktop entry and xdg-mime. Helpers are started
// without a shell: xdg-open detached from us, xdg-mime on the blocking pool.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connection/WebAuthenticationSession.h"
#include "platform/xdg/XdgFiles.h"
#include "platform/xdg/XdgProgram.h"

namespace lw {

// The desktop entry that names this application: "<data home>/applications/<id>.desktop".
std::optional<std::filesystem::path> applicationDesktopEntryPath(const EnvironmentLookup& environment);

// Whether a text is a URL scheme (RFC 3986: a letter, then letters, digits, "+", "-", ".").
bool isURLScheme(std::string_view scheme);

class XdgDefaultBrowserLauncher final : public DefaultBrowserLaunching {
 public:
  // `launchLimit`: how long open() waits for xdg-open's own exit.
  explicit XdgDefaultBrowserLauncher(std::chrono::milliseconds launchLimit);
  // Starts "xdg-open <url>" for a web address only; true when it exits with status 0 or is still
  // running at the limit.
  asio::awaitable<bool> open(std::string url) override;

 private:
  DetachedProgramLauncher launcher_;
};

class XdgCustomSchemeApplicationRegistry final : public CustomSchemeApplicationRegistry {
 public:
  // `executable` is what the desktop entry starts; `environment` names the XDG folders.
  XdgCustomSchemeApplicationRegistry(asio::any_io_executor blocking, std::filesystem::path executable,
                                     EnvironmentLookup environment);

  // "xdg-mime query default x-scheme-handler/<scheme>", found among the applications folders of
  // the data home and $XDG_DATA_DIRS.
  asio::awaitable<std::optional<std::filesystem::path>> defaultApplicationURL(std::string scheme) override;
  // Writes the desktop entry at `application` (Exec the executable with the URL, MimeType the
  // scheme), then "xdg-mime default <entry> x-scheme-handler/<scheme>".
  asio::awaitable<void> setDefaultApplication(std::filesystem::path application, std::string scheme) override;

 private:
  asio::any_io_executor blocking_;
  std::filesystem::path executable_;
  EnvironmentLookup environment_;
};

}  // namespace lw
