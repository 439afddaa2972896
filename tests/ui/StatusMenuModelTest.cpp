/*
 * Checks how a compact menu projection turns into menu entries, what a click on a row does, and
 * whether a clicked row is still valid against newer rows. The first test follows a projection
 * through its rows to titles, flags and icons; the others call the title, action and staleness
 * functions directly with hand-made rows. Nothing is shared between tests, and no widget or event
 * loop is involved.
 */
#include "ui/StatusMenuModel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/InMemoryUserDefaults.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

using Row = CompactMenuProjection::Row;
namespace row = compact_menu::row;
namespace status = compact_menu::status;
namespace command = compact_menu::command;

// The table is built in memory, so expected titles depend on these texts and not on the shipped
// ones. The ampersand in the meetings text is deliberate: it lets a test see the escaping. The
// caller owns the result.
std::unique_ptr<AppLocalization> menuLocalization() {
  return std::make_unique<AppLocalization>(
      std::make_shared<test::InMemoryUserDefaults>(), std::vector<std::string>{"en"},
      LocalizationTables({{"en",
                           {{"compactMenu.recording", "Recording {elapsed}"},
                            {"compactMenu.recordingBare", "Recording"},
                            {"compactMenu.ready", "Ready"},
                            {"compactMenu.start", "Start"},
                            {"compactMenu.stop", "Stop"},
                            {"compactMenu.dashboard", "Dashboard"},
                            {"compactMenu.dashboardWarning", "Needs attention"},
                            {"compactMenu.murmlet", "Meetings & notes"},
                            {"compactMenu.connect", "Connect"},
                            {"action.settings", "Settings"},
                            {"compactMenu.quit", "Quit"}}}}));
}

TEST(StatusMenuModelTest, EachRowBecomesItsEntry) {
  auto texts = menuLocalization();
  CompactMenuProjection projection;
  projection.status = status::Recording{"1:05"};
  projection.showsConnect = true;
  projection.recordingCommand = command::Stop{intent::StopRecording{}};
  projection.recordingCommandEnabled = true;
  projection.murmletURL = "https://example.test/meetings";
  projection.dashboardHasWarning = true;

  // Entries and rows come from the same projection, so index i must mean the same row in both
  // lists. The size check has to stop the test on a mismatch, since the code below indexes by
  // position.
  std::vector<StatusMenuEntry> entries = statusMenuEntries(projection, *texts);
  std::vector<Row> rows = projection.rows();
  ASSERT_EQ(entries.size(), rows.size());
  std::vector<std::string> titles;
  for (const auto& entry : entries) titles.push_back(entry.title);
  // Empty titles are separators. The elapsed time is padded to seven characters, so "1:05" gains
  // three spaces on top of the one in the template. The single "&" is doubled, as menus read a
  // lone one as a mnemonic mark.
  EXPECT_EQ(titles, (std::vector<std::string>{"Recording    1:05", "Connect", "", "Stop", "", "Dashboard",
                                              "Meetings && notes", "", "Settings", "Quit"}));
  // Positions count the separators at 2, 4 and 7, so adding or moving a row shifts them.
  constexpr std::size_t kStop = 3, kDashboard = 5, kQuit = 9;
  EXPECT_EQ(entries[0].kind, StatusMenuEntry::Kind::status);
  EXPECT_TRUE(entries[0].isRecordingLine);
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_TRUE(entries[kStop].enabled);
  EXPECT_EQ(entries[kDashboard].accessibilityHelp, "Needs attention");
  EXPECT_EQ(entries[2].kind, StatusMenuEntry::Kind::separator);
  EXPECT_EQ(entries[kQuit].shortcut, "Ctrl+Q");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (entries[i].kind != StatusMenuEntry::Kind::separator) {
      EXPECT_EQ(entries[i].row, rows[i]) << i;
    }
  }
  // Only the warned dashboard has an icon.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].showsWarningIcon, i == kDashboard) << i;

  // Without an elapsed time the bare text is used and the entry no longer counts as a recording
  // line. The connect and meetings settings stay as they were, so the positions above still hold.
  projection.status = status::Recording{std::nullopt};
  projection.dashboardHasWarning = false;
  projection.recordingCommandEnabled = false;
  entries = statusMenuEntries(projection, *texts);
  EXPECT_EQ(entries[0].title, "Recording");
  EXPECT_FALSE(entries[0].isRecordingLine);
  EXPECT_FALSE(entries[kStop].enabled);
  EXPECT_FALSE(entries[kDashboard].showsWarningIcon);
  EXPECT_TRUE(entries[kDashboard].accessibilityHelp.empty());
}

TEST(StatusMenuModelTest, TheRecordingLinePadsTheElapsedTimeToSevenCharacters) {
  // Four characters get three spaces, seven get none, and eight are kept whole rather than cut. A
  // template without the placeholder comes back unchanged, and the time is dropped.
  EXPECT_EQ(recordingMenuTitle("Recording {elapsed}", "0:05"), "Recording    0:05");
  EXPECT_EQ(recordingMenuTitle("Recording {elapsed}", "1:02:03"), "Recording 1:02:03");
  EXPECT_EQ(recordingMenuTitle("Recording {elapsed}", "10:02:03"), "Recording 10:02:03");
  EXPECT_EQ(recordingMenuTitle("Recording", "0:05"), "Recording");
}

TEST(StatusMenuModelTest, RowsToActions) {
  struct Case {
    Row row;
    StatusMenuAction action;
  };
  // The two stop rows differ only in their enabled flag: a disabled one yields nothing instead of
  // its intent. Connect leads to the dashboard and sends no intent itself.
  const std::vector<Case> cases = {
      {row::Recording{command::Start{intent::RequestManualRecording{}}, true},
       menu_action::SendIntent{intent::RequestManualRecording{}}},
      {row::Recording{command::Stop{intent::StopRecording{}}, true}, menu_action::SendIntent{intent::StopRecording{}}},
      {row::Recording{command::Stop{intent::StopRecording{}}, false}, menu_action::Nothing{}},
      {row::Murmlet{"https://example.test/meetings"}, menu_action::OpenURL{"https://example.test/meetings"}},
      {row::Dashboard{true}, menu_action::ShowDashboard{}},
      {row::Connect{}, menu_action::ShowDashboard{}},
      {row::Settings{}, menu_action::ShowSettings{}},
      {row::Quit{}, menu_action::Quit{}},
      {row::Status{status::Ready{}}, menu_action::Nothing{}},
      {row::Separator{}, menu_action::Nothing{}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(statusMenuAction(cases[i].row), cases[i].action) << i;
}

TEST(StatusMenuModelTest, AClickOnARowTheStateNoLongerOffersIsIgnored) {
  const Row stop = row::Recording{command::Stop{intent::StopRecording{}}, true};
  const Row start = row::Recording{command::Start{intent::RequestManualRecording{}}, true};
  const Row disabledStart = row::Recording{command::Start{intent::RequestManualRecording{}}, false};
  // This stands for the menu after the recording ended: start is enabled, and stop and connect are
  // gone.
  const std::vector<Row> fresh = {row::Status{status::Ready{}}, start, row::Dashboard{false},
                                  row::Murmlet{"https://a.test/meetings"}, row::Settings{}, row::Quit{}};
  struct Case {
    Row clicked;
    bool offered;
  };
  // Recording and meetings rows must match in full, including the enabled flag and the address.
  // The dashboard matches despite a different warning flag. The status row is refused although an
  // equal one is in the fresh list, because it has no action.
  const std::vector<Case> cases = {
      {stop, false},           // the recording has stopped meanwhile
      {start, true},
      {disabledStart, false},  // enabled since: the click belongs to an older menu
      {row::Murmlet{"https://a.test/meetings"}, true},
      {row::Murmlet{"https://b.test/meetings"}, false},
      {row::Connect{}, false},
      {row::Dashboard{true}, true},  // always acts
      {row::Settings{}, true},
      {row::Quit{}, true},
      {row::Status{status::Ready{}}, false},
      {row::Separator{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(isRowStillOffered(cases[i].clicked, fresh), cases[i].offered) << i;
}

}  // namespace
}  // namespace lw
