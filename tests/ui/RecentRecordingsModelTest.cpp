/*
 * Checks how background recordings become the rows, titles, details and header of the recent list.
 * The helpers supply what the model takes from outside: a small set of localized texts, a UTC
 * calendar with a fixed present moment, and an availability predicate made from a list of intents.
 * The tests first cover sorting, titles, detail lines and byte counts on their own, then pass the
 * same kinds of input through recentRecordingsModel to check the assembled result. Since time,
 * language and available intents are all passed in, results do not depend on the machine's clock
 * or locale.
 */
#include "ui/RecentRecordingsModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "support/InMemoryUserDefaults.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Uses the given language as the sole preferred one. The French and Swiss German tables hold just
// the megabyte pattern, so tests in those languages must stay within that unit or extend the
// table.
std::unique_ptr<AppLocalization> localization(std::string language = "en") {
  return std::make_unique<AppLocalization>(
      std::make_shared<test::InMemoryUserDefaults>(), std::vector<std::string>{language},
      LocalizationTables({{"en",
                           {{"dashboard.recent.today", "Today"},
                            {"dashboard.recent.yesterday", "Yesterday"},
                            {"dashboard.recent.count", "{count} recordings"},
                            {"recording.transfer.title", "Recording"},
                            {"status.up", "Uploading"},
                            {"hint.retry", "Try the upload again"},
                            {"byteCount.zero", "Zero KB"},
                            {"byteCount.byte", "1 byte"},
                            {"byteCount.bytes", "{count} bytes"},
                            {"byteCount.kilobytes", "{count} KB"},
                            {"byteCount.megabytes", "{count} MB"},
                            {"byteCount.gigabytes", "{count} GB"},
                            {"byteCount.terabytes", "{count} TB"}}},
                          {"fr", {{"byteCount.megabytes", "{count} Mo"}}},
                          {"de-CH", {{"byteCount.megabytes", "{count} MB"}}}}));
}

// Days and times in UTC; the date as "YYYY-MM-DD" and the time as "HH:MM:SS".
RecordingDateTexts utcDates(WallDate now) {
  RecordingDateTexts dates;
  // Numbers days from the epoch. Rounding down rather than towards zero keeps the number right for
  // times before 1970 as well.
  dates.localDay = [](WallDate d) { return std::chrono::floor<std::chrono::days>(d).time_since_epoch().count(); };
  // Uses the same numbering as the rows, so today and yesterday can be found by comparing whole
  // numbers. localDay has to be assigned before this call.
  dates.today = dates.localDay(now);
  dates.dateText = [](WallDate d) {
    std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(d)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return std::string(text);
  };
  dates.timeText = [](WallDate d) {
    // Seconds since midnight, with any fraction dropped. For 17:05:09 this is 61509, and the
    // divisions below give 61509 / 3600 = 17, 61509 / 60 % 60 = 5 and 61509 % 60 = 9.
    const auto s = std::chrono::floor<std::chrono::seconds>(d - std::chrono::floor<std::chrono::days>(d)).count();
    char text[64];
    // The integer type behind count() depends on the standard library, so the casts are needed to
    // match %lld.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return std::string(text);
  };
  return dates;
}

// An intent is available only if it equals a listed one, payload included: a retry for "r" does
// not open a retry for another id. An empty list makes everything unavailable. The lambda owns its
// set, so it can outlive the argument.
IntentAvailability available(std::vector<UserIntent> intents) {
  return [set = std::unordered_set<UserIntent>(intents.begin(), intents.end())](const UserIntent& i) {
    return set.contains(i);
  };
}

// Leaves size, duration, tone and actions at their defaults, so each test sets just the fields it
// examines.
BackgroundRecordingPresentation recording(std::string id, std::optional<WallDate> startedAt) {
  BackgroundRecordingPresentation r;
  r.id = std::move(id);
  r.titleKey = "recording.transfer.title";
  r.statusKey = "status.up";
  r.startedAt = startedAt;
  return r;
}

const WallDate kNow = WallDate(sys_days{std::chrono::year{2026} / 3 / 12}) + 15h;
// Midnight of the same day as kNow, so that kToday + 10h reads as ten o'clock and negative offsets
// reach earlier days.
const WallDate kToday = WallDate(sys_days{std::chrono::year{2026} / 3 / 12});

std::vector<std::string> ids(const std::vector<BackgroundRecordingPresentation>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(RecentRecordingsModelTest, RowsRunNewestFirstWithUndatedOnesLastInTheirOrder) {
  // "nine" and "nine-again" share one start time and must keep their input order, so the sort has
  // to be stable. The undated rows are placed between dated ones to show that they move to the end
  // without swapping with each other.
  auto sorted = sortedRecordings({recording("undated-1", std::nullopt), recording("nine", kToday + 9h),
                                  recording("undated-2", std::nullopt), recording("ten", kToday + 10h),
                                  recording("nine-again", kToday + 9h)});
  EXPECT_EQ(ids(sorted), (std::vector<std::string>{"ten", "nine", "nine-again", "undated-1", "undated-2"}));
}

TEST(RecentRecordingsModelTest, TitlesNameTheDayAndTheTime) {
  auto texts = localization();
  const RecordingDateTexts dates = utcDates(kNow);
  struct Case {
    std::optional<WallDate> startedAt;
    std::string title;
  };
  // Only today and yesterday get a word; three days back, 12 March becomes the date 2026-03-09. A
  // recording without a start time falls back to its titleKey text, with no day, time or
  // separator.
  const Case cases[] = {
      {kToday + 10h, "Today \u00b7 10:00:00"},
      {kToday - 24h + 17h + 5min + 9s, "Yesterday \u00b7 17:05:09"},
      {kToday - 72h + 8h, "2026-03-09 \u00b7 08:00:00"},
      {std::nullopt, "Recording"},
  };
  for (const Case& c : cases) EXPECT_EQ(recordingTitleText(recording("r", c.startedAt), *texts, dates), c.title);
}

TEST(RecentRecordingsModelTest, DetailsJoinDurationSizeAndStatus) {
  auto texts = localization();
  auto r = recording("r", std::nullopt);
  // A missing duration or size is left out together with its separator, leaving the status alone.
  EXPECT_EQ(recordingDetailText(r, *texts), "Uploading");
  r.durationSeconds = 3599;
  // Zero is a known size and still gets its own part, unlike a missing one. The duration is one
  // second short of an hour, the last value shown without an hours field; 3600 turns into 1:00:00.
  r.audioByteCount = 0;
  EXPECT_EQ(recordingDetailText(r, *texts), "59:59 \u00b7 Zero KB \u00b7 Uploading");
  r.durationSeconds = 3600;
  r.audioByteCount = 1'500'000;
  EXPECT_EQ(recordingDetailText(r, *texts), "1:00:00 \u00b7 1.5 MB \u00b7 Uploading");
}

TEST(RecentRecordingsModelTest, ByteCountsUseDecimalUnitsInTheLanguagesNotation) {
  auto en = localization();
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Units step by 1000, and the unit is settled after rounding: 999'499 stays at 999 KB, but
  // 999'999 would round to 1000 KB and becomes 1 MB. Kilobytes show no decimals, megabytes up to
  // one and gigabytes up to two, with trailing zeros dropped, as in 2 MB. A negative count reads
  // like zero.
  const Case cases[] = {
      {0, "Zero KB"},         {1, "1 byte"},          {999, "999 bytes"},      {1000, "1 KB"},
      {1499, "1 KB"},         {999'499, "999 KB"},    {999'999, "1 MB"},       {2'000'000, "2 MB"},
      {12'345'678, "12.3 MB"}, {1'234'567'890, "1.23 GB"}, {5'000'000'000'000, "5 TB"}, {-4, "Zero KB"},
  };
  for (const Case& c : cases) EXPECT_EQ(byteCountText(c.bytes, *en), c.text) << c.bytes;
  // Both the unit text and the decimal separator follow the language: French takes a comma, while
  // Swiss German keeps the point.
  EXPECT_EQ(byteCountText(1'500'000, *localization("fr")), "1,5 Mo");
  EXPECT_EQ(byteCountText(1'500'000, *localization("de-CH")), "1.5 MB");
}

TEST(RecentRecordingsModelTest, TheHeaderAndBodyFollowTheNumberOfRows) {
  auto texts = localization();
  const RecordingDateTexts dates = utcDates(kNow);
  RecentRecordingsModel empty = recentRecordingsModel({}, *texts, dates, available({}));
  EXPECT_FALSE(empty.showsHeaderControls);
  EXPECT_EQ(empty.body, RecentRecordingsModel::Body::empty);

  std::vector<BackgroundRecordingPresentation> rows;
  struct Case {
    std::size_t count;
    RecentRecordingsModel::Body body;
  };
  // Three rows still fit the plain body and the fourth makes it scroll, so both sides of the limit
  // are covered. The counts must ascend, because the loop below only adds to rows and never
  // shortens it.
  for (const Case& c : {Case{1, RecentRecordingsModel::Body::rows}, Case{3, RecentRecordingsModel::Body::rows},
                        Case{4, RecentRecordingsModel::Body::scrollingRows},
                        Case{6, RecentRecordingsModel::Body::scrollingRows}}) {
    while (rows.size() < c.count) rows.push_back(recording("r" + std::to_string(rows.size()), std::nullopt));
    RecentRecordingsModel model = recentRecordingsModel(rows, *texts, dates, available({}));
    EXPECT_TRUE(model.showsHeaderControls);
    EXPECT_EQ(model.body, c.body) << c.count;
    EXPECT_EQ(model.rows.size(), c.count);
    EXPECT_EQ(model.countAccessibilityLabel, std::to_string(c.count) + " recordings");
    // Having rows is not enough to enable uploading all: no intent is available here. The check
    // after the loop repeats the call with that one intent open and the six rows left over from
    // the last case.
    EXPECT_FALSE(model.uploadAllEnabled);
  }
  EXPECT_TRUE(recentRecordingsModel(rows, *texts, dates, available({intent::UploadAllBackgroundRecordings{}}))
                  .uploadAllEnabled);
}

TEST(RecentRecordingsModelTest, RowButtonsCarryTheirActionsOrShowDisabledFallbacks) {
  auto texts = localization();
  const RecordingDateTexts dates = utcDates(kNow);
  using Badge = RecordingRowModel::Badge;
  struct Case {
    const char* name;
    PresentationTone tone;
    std::optional<MenuActionPresentation> action;
    std::optional<MenuActionPresentation> deletion;
    // The intents reported as available for this case, which decide whether a button that has an
    // action is enabled.
    std::vector<UserIntent> open;
    Badge badge;
    // Buttons are written as label, icon name, hint, intent and enabled flag.
    RecordingRowButton main;
    RecordingRowButton remove;
  };
  // The payload "r" is the id of the recording built in the loop. The shared hint key has a table
  // entry, so expected buttons hold its text and not the key.
  const MenuActionPresentation retry{intent::RetryBackgroundUpload{"r"}, "action.retryUpload", "hint.retry"};
  const MenuActionPresentation reprocess{intent::ReprocessRecording{"r"}, "action.reprocessRecording", "hint.retry"};
  const MenuActionPresentation remove{intent::RequestDeleteBackup{"r"}, "action.deleteLocalBackup", "hint.retry"};
  // Two kinds of disabled button must stay distinct. Without an action the row shows a fallback
  // label with an empty hint and no intent. With an action that is not available, as in "reprocess
  // unavailable", it keeps the action's label, hint and intent and is merely disabled.
  // Reprocessing also changes the icon, and neutral and positive tones share the waveform badge.
  const Case cases[] = {
      {"no actions", PresentationTone::neutral, std::nullopt, std::nullopt, {}, Badge::waveform,
       {"action.uploadRecording", "square.and.arrow.up", "", std::nullopt, false},
       {"action.delete", "trash", "", std::nullopt, false}},
      {"retry and delete", PresentationTone::warning, retry, remove, {retry.intent, remove.intent}, Badge::warning,
       {"action.retryUpload", "square.and.arrow.up", "Try the upload again", retry.intent, true},
       {"action.deleteLocalBackup", "trash", "Try the upload again", remove.intent, true}},
      {"reprocess unavailable", PresentationTone::critical, reprocess, std::nullopt, {}, Badge::critical,
       {"action.reprocessRecording", "arrow.clockwise", "Try the upload again", reprocess.intent, false},
       {"action.delete", "trash", "", std::nullopt, false}},
      {"in progress", PresentationTone::accent, std::nullopt, remove, {remove.intent}, Badge::progress,
       {"action.uploadRecording", "square.and.arrow.up", "", std::nullopt, false},
       {"action.deleteLocalBackup", "trash", "Try the upload again", remove.intent, true}},
      {"positive", PresentationTone::positive, std::nullopt, std::nullopt, {}, Badge::waveform,
       {"action.uploadRecording", "square.and.arrow.up", "", std::nullopt, false},
       {"action.delete", "trash", "", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = recording("r", kToday + 10h);
    r.tone = c.tone;
    r.action = c.action;
    r.deletionAction = c.deletion;
    r.reasonKey = "recording.transfer.reason.corruptPart";
    RecentRecordingsModel model = recentRecordingsModel({r}, *texts, dates, available(c.open));
    // Stops the test here if the row is missing, since the lines below index rows[0].
    ASSERT_EQ(model.rows.size(), 1u);
    EXPECT_EQ(model.rows[0].badge, c.badge);
    EXPECT_EQ(model.rows[0].main, c.main);
    EXPECT_EQ(model.rows[0].remove, c.remove);
    EXPECT_EQ(model.rows[0].reasonKey, "recording.transfer.reason.corruptPart");
    EXPECT_EQ(model.rows[0].title, "Today \u00b7 10:00:00");
  }
}

}  // namespace
}  // namespace lw
