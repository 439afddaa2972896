/*
 * Turns the rows of a compact menu projection into drawable menu entries, and later turns a
 * clicked row into the action it stands for. Each entry takes its text from the localization by
 * key, and entries other than separators keep a copy of their row, so a click can be resolved
 * without going back to the entry list. statusMenuAction and isRowStillOffered work on such a row
 * alone: the first says what it does, the second whether it may still do it against newer rows.
 * The functions share no state, and neither of these two calls the other, so a caller has to
 * combine them.
 */
#include "ui/StatusMenuModel.h"

#include <type_traits>
#include <variant>

#include "ui/AppLocalization.h"

namespace lw {
namespace {

constexpr std::string_view kRecordingTemplateKey = "compactMenu.recording";
constexpr std::size_t kElapsedWidth = 7;

// The returned view points at string literals, so it stays valid after the status is gone. A
// recording with an elapsed time maps to the template key, whose text still needs its placeholder
// filled; statusMenuEntries does that itself and comes here for the other statuses.
std::string_view statusKey(const compact_menu::Status& status) {
  return std::visit(
      [](const auto& s) -> std::string_view {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, compact_menu::status::Recording>) {
          return s.elapsed ? kRecordingTemplateKey : "compactMenu.recordingBare";
        } else if constexpr (std::is_same_v<S, compact_menu::status::Monitoring>) {
          return "compactMenu.monitoring";
        } else if constexpr (std::is_same_v<S, compact_menu::status::Ready>) {
          return "compactMenu.ready";
        } else if constexpr (std::is_same_v<S, compact_menu::status::Preparing>) {
          return "compactMenu.preparing";
        } else if constexpr (std::is_same_v<S, compact_menu::status::Stopping>) {
          return "compactMenu.stopping";
        } else if constexpr (std::is_same_v<S, compact_menu::status::AwaitingKeychain>) {
          return "compactMenu.awaitingKeychain";
        } else {
          // A status type added to the variant without a branch above stops the build here instead
          // of silently showing this text.
          static_assert(std::is_same_v<S, compact_menu::status::ActionRequired>);
          return "compactMenu.actionRequired";
        }
      },
      status);
}

// Leaves the entry enabled, as by default; a caller whose row can be disabled sets that
// afterwards.
StatusMenuEntry action(const AppLocalization& localization, std::string_view key, CompactMenuProjection::Row row) {
  StatusMenuEntry entry;
  entry.kind = StatusMenuEntry::Kind::action;
  entry.title = escapeMnemonics(localization.string(key));
  entry.row = std::move(row);
  return entry;
}

}  // namespace

std::string escapeMnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "A & B" becomes "A && B". Going byte by byte is fine for UTF-8, where '&' never occurs
    // inside a multibyte character.
    if (c == '&') out += '&';
    out += c;
  }
  return out;
}

std::string recordingMenuTitle(std::string_view templateText, std::string_view elapsed) {
  // The comparison comes first because the sizes are unsigned: subtracting a longer text would
  // wrap around to a huge count. "12:34" gets two spaces; a text of seven or more bytes gets none
  // and is not cut.
  std::string padded(elapsed.size() < kElapsedWidth ? kElapsedWidth - elapsed.size() : 0, ' ');
  padded += elapsed;
  return substitutePlaceholder(templateText, {"elapsed", padded});
}

// Each row yields exactly one entry, in the projection's order, so positions in both lists
// correspond.
std::vector<StatusMenuEntry> statusMenuEntries(const CompactMenuProjection& projection,
                                               const AppLocalization& localization) {
  std::vector<StatusMenuEntry> entries;
  for (const CompactMenuProjection::Row& row : projection.rows()) {
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, compact_menu::row::Status>) {
            StatusMenuEntry entry;
            entry.kind = StatusMenuEntry::Kind::status;
            entry.enabled = false;
            entry.row = row;
            const auto* recording = std::get_if<compact_menu::status::Recording>(&r.status);
            if (recording != nullptr && recording->elapsed) {
              entry.isRecordingLine = true;
              // Escaping comes last, over the filled-in title, so an ampersand from either the
              // template or the elapsed text is doubled once.
              entry.title =
                  escapeMnemonics(recordingMenuTitle(localization.string(kRecordingTemplateKey), *recording->elapsed));
            } else {
              entry.title = escapeMnemonics(localization.string(statusKey(r.status)));
            }
            entries.push_back(std::move(entry));
          } else if constexpr (std::is_same_v<R, compact_menu::row::Recording>) {
            // Any command other than Start gets the stop title.
            bool start = std::holds_alternative<compact_menu::command::Start>(r.command);
            StatusMenuEntry entry = action(localization, start ? "compactMenu.start" : "compactMenu.stop", row);
            entry.enabled = r.enabled;
            entries.push_back(std::move(entry));
          } else if constexpr (std::is_same_v<R, compact_menu::row::Dashboard>) {
            StatusMenuEntry entry = action(localization, "compactMenu.dashboard", row);
            if (r.warning) {
              entry.showsWarningIcon = true;
              // Not escaped, unlike the titles: this text is not a menu label.
              entry.accessibilityHelp = localization.string("compactMenu.dashboardWarning");
            }
            entries.push_back(std::move(entry));
          } else if constexpr (std::is_same_v<R, compact_menu::row::Murmlet>) {
            entries.push_back(action(localization, "compactMenu.murmlet", row));
          } else if constexpr (std::is_same_v<R, compact_menu::row::Connect>) {
            entries.push_back(action(localization, "compactMenu.connect", row));
          } else if constexpr (std::is_same_v<R, compact_menu::row::Separator>) {
            // The row keeps its default, itself a separator, which statusMenuAction maps to
            // Nothing.
            StatusMenuEntry entry;
            entry.kind = StatusMenuEntry::Kind::separator;
            entry.enabled = false;
            entries.push_back(std::move(entry));
          } else if constexpr (std::is_same_v<R, compact_menu::row::Settings>) {
            entries.push_back(action(localization, "action.settings", row));
          } else {
            static_assert(std::is_same_v<R, compact_menu::row::Quit>);
            StatusMenuEntry entry = action(localization, "compactMenu.quit", row);
            entry.shortcut = "Ctrl+Q";
            entries.push_back(std::move(entry));
          }
        },
        row);
  }
  return entries;
}

StatusMenuAction statusMenuAction(const CompactMenuProjection::Row& row) {
  return std::visit(
      [](const auto& r) -> StatusMenuAction {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, compact_menu::row::Recording>) {
          // Checked here as well as in the entry's enabled flag, so a disabled row sends no intent
          // even if a click on it gets through.
          if (!r.enabled) return menu_action::Nothing{};
          // One generic lambda serves every command, which requires each command type to have an
          // intent member.
          return std::visit([](const auto& command) -> StatusMenuAction { return menu_action::SendIntent{command.intent}; },
                            r.command);
        } else if constexpr (std::is_same_v<R, compact_menu::row::Murmlet>) {
          return menu_action::OpenURL{r.url};
        } else if constexpr (std::is_same_v<R, compact_menu::row::Dashboard> ||
                             std::is_same_v<R, compact_menu::row::Connect>) {
          return menu_action::ShowDashboard{};
        } else if constexpr (std::is_same_v<R, compact_menu::row::Settings>) {
          return menu_action::ShowSettings{};
        } else if constexpr (std::is_same_v<R, compact_menu::row::Quit>) {
          return menu_action::Quit{};
        } else {
          static_assert(std::is_same_v<R, compact_menu::row::Status> || std::is_same_v<R, compact_menu::row::Separator>);
          return menu_action::Nothing{};
        }
      },
      row);
}

// Guards against a menu that went stale while open: if a start row was clicked but the fresh rows
// now offer stop, no equal row is found and the click is dropped. An empty fresh list refuses
// these rows too.
bool isRowStillOffered(const CompactMenuProjection::Row& clicked, const std::vector<CompactMenuProjection::Row>& fresh) {
  if (std::holds_alternative<compact_menu::row::Status>(clicked) ||
      std::holds_alternative<compact_menu::row::Separator>(clicked)) {
    return false;
  }
  if (std::holds_alternative<compact_menu::row::Recording>(clicked) ||
      std::holds_alternative<compact_menu::row::Murmlet>(clicked) ||
      std::holds_alternative<compact_menu::row::Connect>(clicked)) {
    for (const CompactMenuProjection::Row& row : fresh) {
      if (row == clicked) return true;
    }
    return false;
  }
  // Dashboard, settings and quit remain; their actions carry no data from the row, so there is
  // nothing in them to go stale.
  return true;
}

}  // namespace lw
