#pragma once

// The recent recordings list: the order of its rows, their texts, their two buttons and the
// header's count and upload-all button, computed from the presentation's rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Time.h"
#include "state/AppPresentation.h"
#include "ui/SettingsModel.h"

namespace lw {

class AppLocalization;

// The calendar and the two locales a row's title needs: day names and dates follow the
// application's language, the time of day the desktop's clock convention.
struct RecordingDateTexts {
  // The local calendar day of a date, as a day count; only differences matter.
  std::function<std::int64_t(WallDate)> localDay;
  std::int64_t today = 0;
  // Year, abbreviated month and day in the application's language.
  std::function<std::string(WallDate)> dateText;
  // Hours, minutes and seconds in the desktop's convention.
  std::function<std::string(WallDate)> timeText;
};

// Newest first by start; undated rows last; equal keys keep their order.
std::vector<BackgroundRecordingPresentation> sortedRecordings(std::vector<BackgroundRecordingPresentation> recordings);

std::string recordingTitleText(const BackgroundRecordingPresentation& recording, const AppLocalization& localization,
                               const RecordingDateTexts& dates);
std::string recordingDetailText(const BackgroundRecordingPresentation& recording, const AppLocalization& localization);
// Decimal units as a file manager counts them ("1.5 MB"); zero written in words.
std::string byteCountText(std::int64_t bytes, const AppLocalization& localization);

struct RecordingRowButton {
  std::string titleKey;
  std::string symbol;
  // Looked up; empty without an action.
  std::string hint;
  std::optional<UserIntent> intent;
  bool enabled = false;
  bool operator==(const RecordingRowButton&) const = default;
};

struct RecordingRowModel {
  enum class Badge { progress, warning, critical, waveform };
  std::string id;
  Badge badge = Badge::waveform;
  std::string title;
  std::string detail;
  std::optional<std::string> reasonKey;
  RecordingRowButton main;
  RecordingRowButton remove;
  bool operator==(const RecordingRowModel&) const = default;
};

struct RecentRecordingsModel {
  enum class Body { empty, rows, scrollingRows };
  // The count badge and the upload-all button, only with rows.
  bool showsHeaderControls = false;
  std::int64_t count = 0;
  std::string countAccessibilityLabel;
  bool uploadAllEnabled = false;
  Body body = Body::empty;
  std::vector<RecordingRowModel> rows;
  bool operator==(const RecentRecordingsModel&) const = default;
};

// Four rows and more scroll, in a box that holds four.
inline constexpr std::size_t kScrollingRecordingRows = 4;

RecentRecordingsModel recentRecordingsModel(const std::vector<BackgroundRecordingPresentation>& recordings,
                                            const AppLocalization& localization, const RecordingDateTexts& dates,
                                            const IntentAvailability& isEnabled);

}  // namespace lw
