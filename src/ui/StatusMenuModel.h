#pragma once

// What each entry of the status-bar menu shows, computed from the compact menu projection and
// the texts: the Qt menu only draws these. Titles are escaped for Qt's mnemonics.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/CompactMenuProjection.h"

namespace lw {

class AppLocalization;

struct StatusMenuEntry {
  enum class Kind { status, action, separator };

  Kind kind = Kind::action;
  // Escaped for mnemonics; empty for a separator.
  std::string title;
  bool enabled = true;
  // The row a click hands over; status lines and separators have none to act on.
  CompactMenuProjection::Row row = compact_menu::row::Separator{};
  // Only the dashboard entry when the projection flags it.
  bool showsWarningIcon = false;
  std::string accessibilityHelp;
  // "Ctrl+Q" for quit.
  std::string shortcut;
  // The status line of a recording whose start time is known: it ticks while the menu is open.
  bool isRecordingLine = false;

  bool operator==(const StatusMenuEntry&) const = default;
};

std::vector<StatusMenuEntry> statusMenuEntries(const CompactMenuProjection& projection,
                                               const AppLocalization& localization);

// What a row does when clicked (the owner of the menu carries it out).
namespace menu_action {
struct SendIntent {
  UserIntent intent;
  bool operator==(const SendIntent&) const = default;
};
struct OpenURL {
  std::string url;
  bool operator==(const OpenURL&) const = default;
};
struct ShowDashboard {
  bool operator==(const ShowDashboard&) const = default;
};
struct ShowSettings {
  bool operator==(const ShowSettings&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
}  // namespace menu_action

using StatusMenuAction = std::variant<menu_action::SendIntent, menu_action::OpenURL, menu_action::ShowDashboard,
                                      menu_action::ShowSettings, menu_action::Quit, menu_action::Nothing>;

// A recording row sends its command's intent only while enabled; status lines and separators do
// nothing.
StatusMenuAction statusMenuAction(const CompactMenuProjection::Row& row);

// Whether a clicked row may act: recording, Murmlet and connect rows only while a fresh
// projection still offers an equal row; dashboard, settings and quit always; status lines and
// separators never.
bool isRowStillOffered(const CompactMenuProjection::Row& clicked, const std::vector<CompactMenuProjection::Row>& fresh);

// The recording line: the elapsed text, padded with spaces in front to seven characters, put into
// the localized template at its "{elapsed}" placeholder. Not escaped.
std::string recordingMenuTitle(std::string_view templateText, std::string_view elapsed);

// "&" doubled, so that Qt shows it instead of reading a mnemonic.
std::string escapeMnemonics(std::string_view text);

}  // namespace lw
