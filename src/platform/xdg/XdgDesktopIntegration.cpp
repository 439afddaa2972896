/*
 * Gives the sign-in its two desktop services by running helper programs: xdg-open gets a web
 * address, and xdg-mime looks up or claims a callback scheme. The scheme calls check their input
 * first, then run xdg-mime on the blocking executor and judge its result once it is back. A claim
 * writes the desktop entry and then names it to xdg-mime; a lookup goes the other way, from the id
 * that xdg-mime prints to a file found in the applications folders.
 */
#include "platform/xdg/XdgDesktopIntegration.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "connection/AuthorizationURL.h"
#include "core/async/BlockingService.h"
#include "platform/xdg/XdgAutostartEntry.h"
#include "platform/xdg/XdgProgram.h"

namespace lw {
namespace {

// xdg-mime reads and writes a few small files; one still running after this is stuck.
constexpr std::chrono::seconds kSchemeHelperLimit{10};

// A line end after the id would make it fail the suffix check: "a.desktop\n" becomes "a.desktop".
// Output of white space alone becomes empty.
std::string trimmedOutput(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A desktop file id as xdg-mime reports it: a plain file name ending in ".desktop".
bool isDesktopFileID(std::string_view id) {
  constexpr std::string_view kSuffix = ".desktop";
  // The size is tested first, so that substr never starts before the text. A bare ".desktop" has
  // the suffix's own 8 characters and is refused.
  if (id.size() <= kSuffix.size() || id.substr(id.size() - kSuffix.size()) != kSuffix) return false;
  if (id.front() == '.') return false;
  // No slash passes, so an id joined to a folder names a file directly inside it.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// The order is the order of search: the data home comes first, so a user's own entry wins over a
// system-wide one with the same id.
std::vector<std::filesystem::path> applicationFolders(const EnvironmentLookup& environment) {
  std::vector<std::filesystem::path> folders;
  if (auto home = xdgDataHome(environment)) folders.push_back(*home / "applications");
  const char* dirs = environment("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::stringstream stream(list);
  std::string entry;
  while (std::getline(stream, entry, ':')) {
    // Empty and relative parts are skipped: "/a::b:/c" gives /a/applications and /c/applications.
    if (!entry.empty() && entry[0] == '/') folders.push_back(std::filesystem::path(entry) / "applications");
  }
  return folders;
}

// The desktop entry xdg-mime named, looked up where the desktop looks for applications.
std::optional<std::filesystem::path> findDesktopEntry(const ProgramResult& query, const EnvironmentLookup& environment) {
  const std::string id = trimmedOutput(query.output);
  // A helper that never started or ran out of time has status -1 and ends here too, as does empty
  // output, which is no id.
  if (query.exitStatus != 0 || !isDesktopFileID(id)) return std::nullopt;
  for (const std::filesystem::path& folder : applicationFolders(environment)) {
    // With an error code, a folder that is missing or cannot be read counts as not holding the
    // entry, and the search goes on instead of throwing.
    std::error_code error;
    if (std::filesystem::is_regular_file(folder / id, error)) return folder / id;
  }
  return std::nullopt;
}

}  // namespace

// Uses the same file name as the autostart entry, in another folder. With only HOME=/home/u set,
// the folder is /home/u/.local/share/applications.
std::optional<std::filesystem::path> applicationDesktopEntryPath(const EnvironmentLookup& environment) {
  auto home = xdgDataHome(environment);
  if (!home) return std::nullopt;
  return *home / "applications" / kAutostartEntryName;
}

// Schemes that pass are written into a MimeType line and an xdg-mime argument, so ";" and line
// breaks must not get through. "a+b" passes; "1a" and an empty text do not.
bool isURLScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

XdgDefaultBrowserLauncher::XdgDefaultBrowserLauncher(std::chrono::milliseconds launchLimit) : launcher_(launchLimit) {}

asio::awaitable<bool> XdgDefaultBrowserLauncher::open(std::string url) {
  // xdg-open hands any scheme to its handler: a web address is all it gets from here.
  if (!isOpenableAuthorizationURL(url)) co_return false;
  // On some desktops xdg-open runs the browser and waits for it: one still running at the limit
  // has found a browser, which is all the sign-in needs to go on.
  std::vector<std::string> argv{"xdg-open", std::move(url)};
  const DetachedLaunchOutcome outcome = co_await launcher_.launch(std::move(argv));
  // A helper that did not start and one that ended with another status both come out as false.
  co_return outcome == DetachedLaunchOutcome::exitedZero || outcome == DetachedLaunchOutcome::stillRunning;
}

XdgCustomSchemeApplicationRegistry::XdgCustomSchemeApplicationRegistry(asio::any_io_executor blocking,
                                                                       std::filesystem::path executable,
                                                                       EnvironmentLookup environment)
    : blocking_(std::move(blocking)), executable_(std::move(executable)), environment_(std::move(environment)) {}

asio::awaitable<std::optional<std::filesystem::path>> XdgCustomSchemeApplicationRegistry::defaultApplicationURL(
    std::string scheme) {
  if (!isURLScheme(scheme)) co_return std::nullopt;
  // The closure owns a copy of the scheme, because it runs on the blocking executor.
  auto query = [scheme] { 
    return runProgram({"xdg-mime", "query", "default", "x-scheme-handler/" + scheme}, kSchemeHelperLimit);
  };
  const ProgramResult result = co_await runBlocking(blocking_, std::move(query));
  // The environment is read after the wait, so the registry must outlive the call.
  co_return findDesktopEntry(result, environment_);
}

asio::awaitable<void> XdgCustomSchemeApplicationRegistry::setDefaultApplication(std::filesystem::path application,
                                                                                std::string scheme) {
  // All checks come before the first write, so refused input leaves the disk and the present
  // default as they were.
  if (!isURLScheme(scheme)) throw std::invalid_argument("not a URL scheme");
  const std::string id = application.filename().string();
  if (!isDesktopFileID(id) || !application.is_absolute()) throw std::invalid_argument("not a desktop entry path");
  const std::optional<std::string> exec = execArgument(executable_.string());
  if (!exec) throw std::runtime_error("the executable's path cannot stand in an Exec line");

  std::ostringstream content;
  // " %u" is added after execArgument has done its escaping, which would have turned it into
  // "%%u", plain text instead of the place for the URL.
  content << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Lumenwarden Companion\n"
          << "Exec=" << *exec << " %u\n"
          << "Terminal=false\n"
          << "NoDisplay=true\n"
          << "MimeType=x-scheme-handler/" << scheme << ";\n";
  // The write comes first because xdg-mime is given only the id, not the path. The closure holds
  // copies, so the blocking thread touches no member.
  auto install = [folder = application.parent_path(), id, text = content.str(), scheme] {
    writeFileAtomically(folder, id, text, 0644);
    return runProgram({"xdg-mime", "default", id, "x-scheme-handler/" + scheme}, kSchemeHelperLimit);
  };
  const ProgramResult result = co_await runBlocking(blocking_, std::move(install));
  // The entry just written stays in place on this failure; another attempt replaces it.
  if (result.exitStatus != 0) throw std::runtime_error("xdg-mime refused the scheme's default");
}

}  // namespace lw
