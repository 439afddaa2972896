/*
 * Turns a list of recordings into the plain values that the card displays. recentRecordingsModel
 * leads: it fills the header, has sortedRecordings order a copy of the list, and then builds each
 * row from the title, detail and button helpers. The calendar, the date formats and the
 * availability test come in as callbacks, and nothing is kept between calls. Most texts leave here
 * translated, while button titles and reasons leave as keys for the card to look up.
 */
#include "ui/RecentRecordingsModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "state/DurationFormatting.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

// A middle dot between spaces, used within titles and detail lines alike.
constexpr std::string_view kSeparator = " \u00b7 ";

// Languages that write a decimal comma; Swiss German keeps the point.
bool usesDecimalComma(AppLanguagePreference language) {
  // There is no default case, so a compiler that checks switches can point out a newly added
  // language.
  switch (language) {
    case AppLanguagePreference::german:
    case AppLanguagePreference::italian:
    case AppLanguagePreference::french:
    case AppLanguagePreference::ukrainian:
    case AppLanguagePreference::spanish:
      return true;
    case AppLanguagePreference::system:
    case AppLanguagePreference::english:
    case AppLanguagePreference::swissGerman:
      return false;
  }
  return false;
}

// Without an action the button still gets a title and symbol but stays disabled, with no hint or
// intent, so a row has both its buttons either way. With one, availability is asked for the very
// intent that a click would send.
RecordingRowButton rowButton(const std::optional<MenuActionPresentation>& action, std::string fallbackTitle,
                             std::string symbol, const AppLocalization& localization,
                             const IntentAvailability& isEnabled) {
  RecordingRowButton button;
  button.symbol = std::move(symbol);
  if (!action) {
    button.titleKey = std::move(fallbackTitle);
    return button;
  }
  button.titleKey = action->titleKey;
  button.hint = localization.string(action->hintKey);
  button.intent = action->intent;
  button.enabled = isEnabled(action->intent);
  return button;
}

}  // namespace

// Works on its own copy, so the caller's order is left alone.
std::vector<BackgroundRecordingPresentation> sortedRecordings(std::vector<BackgroundRecordingPresentation> recordings) {
  std::stable_sort(recordings.begin(), recordings.end(),
                   [](const BackgroundRecordingPresentation& a, const BackgroundRecordingPresentation& b) {
                     // Two undated recordings compare as equal in both directions, as a sort
                     // needs. Starts of 10, none and 30 come out as 30, 10, none.
                     if (!b.startedAt) return a.startedAt.has_value();
                     return a.startedAt && *a.startedAt > *b.startedAt;
                   });
  return recordings;
}

std::string recordingTitleText(const BackgroundRecordingPresentation& recording, const AppLocalization& localization,
                               const RecordingDateTexts& dates) {
  // Without a start there is no day or time to show, so the recording's own title takes their
  // place.
  if (!recording.startedAt) return localization.string(recording.titleKey);
  const std::int64_t day = dates.localDay(*recording.startedAt);
  std::string text;
  // With today as 100, day 100 reads as today and 99 as yesterday; 98 is written as a date, and so
  // is 101, a start in the future.
  if (day == dates.today) {
    text = localization.string("dashboard.recent.today");
  } else if (day == dates.today - 1) {
    text = localization.string("dashboard.recent.yesterday");
  } else {
    text = dates.dateText(*recording.startedAt);
  }
  text += kSeparator;
  text += dates.timeText(*recording.startedAt);
  return text;
}

std::string byteCountText(std::int64_t bytes, const AppLocalization& localization) {
  // Negative counts are treated as zero too.
  if (bytes <= 0) return localization.string("byteCount.zero");
  if (bytes == 1) return localization.string("byteCount.byte");
  if (bytes < 1000) return localization.string("byteCount.bytes", {"count", std::to_string(bytes)});
  // Kilobytes whole, megabytes to one place, larger units to two; a value that rounds up to a
  // thousand moves to the next unit.
  static constexpr struct {
    const char* key;
    int places;
  } kUnits[] = {{"byteCount.kilobytes", 0}, {"byteCount.megabytes", 1}, {"byteCount.gigabytes", 2},
                {"byteCount.terabytes", 2}};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  for (;;) {
    const double scale = std::pow(10.0, kUnits[unit].places);
    // 999,999 bytes are 999.999 kilobytes and round to 1000, so the loop goes on to megabytes,
    // where 0.999999 rounds to 1.0 and ends as "1".
    const double rounded = std::round(value * scale) / scale;
    // The last unit has no successor and accepts any size: 5,000 terabytes stay 5000.
    if (rounded < 1000.0 || unit + 1 == std::size(kUnits)) {
      value = rounded;
      break;
    }
    // Divides the unrounded value, so rounding errors do not add up from unit to unit.
    value /= 1000.0;
    ++unit;
  }
  char number[64];
  std::snprintf(number, sizeof number, "%.*f", kUnits[unit].places, value);
  std::string text = number;
  // "2.0 MB" reads as "2 MB".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    // Only numbers with a point get here, so 500 kilobytes keep their zeros. "2.00" has lost both
    // zeros by now and loses its point here.
    if (text.back() == '.') text.pop_back();
  }
  // Has to follow the trimming, which looks for a point.
  if (usesDecimalComma(localization.effectiveLanguage())) std::replace(text.begin(), text.end(), '.', ',');
  return localization.string(kUnits[unit].key, {"count", text});
}

// Duration and size appear only when known, though a known size of zero is still written out. The
// status is always there and comes last, so the line is never without a part.
std::string recordingDetailText(const BackgroundRecordingPresentation& recording, const AppLocalization& localization) {
  std::string text;
  auto append = [&](const std::string& part) {
    if (!text.empty()) text += kSeparator;
    text += part;
  };
  if (recording.durationSeconds) append(formatDurationSeconds(*recording.durationSeconds));
  if (recording.audioByteCount) append(byteCountText(*recording.audioByteCount, localization));
  append(localization.string(recording.statusKey));
  return text;
}

RecentRecordingsModel recentRecordingsModel(const std::vector<BackgroundRecordingPresentation>& recordings,
                                            const AppLocalization& localization, const RecordingDateTexts& dates,
                                            const IntentAvailability& isEnabled) {
  RecentRecordingsModel model;
  model.count = static_cast<std::int64_t>(recordings.size());
  // The defaults already describe the empty card: no header controls, a count of 0 and the empty
  // body.
  if (recordings.empty()) return model;
  model.showsHeaderControls = true;
  model.countAccessibilityLabel = localization.string("dashboard.recent.count", {"count", std::to_string(model.count)});
  model.uploadAllEnabled = isEnabled(intent::UploadAllBackgroundRecordings{});
  // Three recordings give plain rows, four the scrolling box.
  model.body = recordings.size() >= kScrollingRecordingRows ? RecentRecordingsModel::Body::scrollingRows
                                                            : RecentRecordingsModel::Body::rows;
  for (const BackgroundRecordingPresentation& recording : sortedRecordings(recordings)) {
    RecordingRowModel row;
    row.id = recording.id;
    switch (recording.tone) {
      case PresentationTone::accent:
        row.badge = RecordingRowModel::Badge::progress;
        break;
      case PresentationTone::warning:
        row.badge = RecordingRowModel::Badge::warning;
        break;
      case PresentationTone::critical:
        row.badge = RecordingRowModel::Badge::critical;
        break;
      case PresentationTone::neutral:
      case PresentationTone::positive:
        row.badge = RecordingRowModel::Badge::waveform;
        break;
    }
    row.title = recordingTitleText(recording, localization, dates);
    row.detail = recordingDetailText(recording, localization);
    row.reasonKey = recording.reasonKey;
    // Affects the symbol only; the title comes from the action itself.
    const bool reprocess =
        recording.action && recording.action->intent.is<intent::ReprocessRecording>();
    row.main = rowButton(recording.action, "action.uploadRecording", reprocess ? "arrow.clockwise" : "square.and.arrow.up",
                         localization, isEnabled);
    row.remove = rowButton(recording.deletionAction, "action.delete", "trash", localization, isEnabled);
    model.rows.push_back(std::move(row));
  }
  return model;
}

}  // namespace lw
