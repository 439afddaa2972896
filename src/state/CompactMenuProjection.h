#pragma once

// The model of the status-bar menu: a short status line, an optional connect entry, one start or
// stop command, the dashboard entry with its warning mark, the link to the deployment's meetings
// page, settings and quit. The menu rebuilds its items from `rows()` each time it opens, and
// before it performs a clicked recording, meetings or connect row it checks that an equal row is
// still in a freshly computed projection.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/Time.h"
#include "state/AppState.h"
#include "state/UserIntent.h"

namespace lw {

namespace compact_menu {

// The status line's cases.
namespace status {
// The elapsed time, formatted; absent while the recording's start time is not set.
struct Recording {
  std::optional<std::string> elapsed;
  bool operator==(const Recording&) const = default;
};
struct Monitoring {
  bool operator==(const Monitoring&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Preparing {
  bool operator==(const Preparing&) const = default;
};
struct Stopping {
  bool operator==(const Stopping&) const = default;
};
// The connection waits for the keyring to give its credential.
struct AwaitingKeychain {
  bool operator==(const AwaitingKeychain&) const = default;
};
struct ActionRequired {
  bool operator==(const ActionRequired&) const = default;
};
}  // namespace status

using Status = std::variant<status::Recording, status::Monitoring, status::Ready, status::Preparing,
                            status::Stopping, status::ActionRequired, status::AwaitingKeychain>;

// The one recording command: which way it goes, and the intent it sends.
namespace command {
struct Start {
  UserIntent intent;
  bool operator==(const Start&) const = default;
};
struct Stop {
  UserIntent intent;
  bool operator==(const Stop&) const = default;
};
}  // namespace command

using Command = std::variant<command::Start, command::Stop>;

namespace row {
struct Status {
  compact_menu::Status status;
  bool operator==(const Status&) const = default;
};
struct Recording {
  Command command;
  bool enabled = false;
  bool operator==(const Recording&) const = default;
};
struct Dashboard {
  bool warning = false;
  bool operator==(const Dashboard&) const = default;
};
// The deployment's meetings page.
struct Murmlet {
  std::string url;
  bool operator==(const Murmlet&) const = default;
};
struct Connect {
  bool operator==(const Connect&) const = default;
};
struct Separator {
  bool operator==(const Separator&) const = default;
};
struct Settings {
  bool operator==(const Settings&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
}  // namespace row

using Row = std::variant<row::Status, row::Recording, row::Dashboard, row::Murmlet, row::Connect,
                         row::Separator, row::Settings, row::Quit>;

}  // namespace compact_menu

struct CompactMenuProjection {
  using Status = compact_menu::Status;
  using Command = compact_menu::Command;
  using Row = compact_menu::Row;

  // Absent when the menu shows no status line.
  std::optional<Status> status;
  bool showsConnect = false;
  // Always set by fromState.
  std::optional<Command> recordingCommand;
  bool recordingCommandEnabled = false;
  // "scheme://host[:port]/meetings" of a paired deployment whose stored address still validates.
  std::optional<std::string> murmletURL;
  bool dashboardHasWarning = false;

  // Pure; `now` serves only the elapsed recording time.
  static CompactMenuProjection fromState(const AppState& state, WallDate now);

  // The menu's rows, in order.
  std::vector<Row> rows() const;

  bool operator==(const CompactMenuProjection&) const = default;
};

}  // namespace lw
