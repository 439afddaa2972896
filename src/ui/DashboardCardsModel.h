#pragma once

// The dashboard's recorder and sources cards: what they show and what the record button sends,
// computed from the state.

#include <optional>
#include <string>
#include <vector>

#include "core/Time.h"
#include "state/AppPresentation.h"
#include "state/AppState.h"

namespace lw {

// The record button's model; the dashboard also uses it to keep the button's action out of its
// own rows.
struct DashboardRecordingPresentation {
  // Absent when none of the recorder's intents is available.
  std::optional<MenuActionPresentation> action;
  bool showsRecordingIndicator = false;
  std::string statusKey;
  bool isStopping = false;

  static DashboardRecordingPresentation fromState(const AppState& state);
  // The same, over a presentation already computed from that state.
  static DashboardRecordingPresentation fromState(const AppState& state, const AppPresentation& presentation);

  bool operator==(const DashboardRecordingPresentation&) const = default;
};

// "hh:mm:ss" of the whole seconds since `start`; hours are not capped. No start, or a start after
// `now`, reads 00:00:00.
std::string formatRecorderElapsedTime(std::optional<WallDate> start, WallDate now);

struct RecorderCardModel {
  enum class Glyph { none, stopSquare, cross };

  std::optional<UserIntent> intent;
  Glyph glyph = Glyph::none;
  bool enabled = false;
  // 1.0, or 0.5 while disabled.
  double opacity = 0.5;
  std::string accessibilityLabelKey;
  std::string accessibilityHintKey;
  std::string statusKey;
  // The pill's dot: green while the recording indicator is on.
  bool statusDotIsGreen = false;
  std::string hintKey;
  // The "Ctrl+R" caption, only with an action.
  bool showsShortcut = false;
  // The clock ticks only while the indicator is on.
  bool clockTicks = false;

  bool operator==(const RecorderCardModel&) const = default;
};

RecorderCardModel recorderCardModel(const DashboardRecordingPresentation& presentation);

struct SourceRowModel {
  std::string symbol;
  std::string titleKey;
  std::string descriptionKey;
  // Only while the recording indicator is on.
  std::optional<std::string> trackStatusKey;
  bool trackStatusIsHealthy = false;

  bool operator==(const SourceRowModel&) const = default;
};

struct SourcesCardModel {
  std::string titleKey = "dashboard.sources";
  SourceRowModel microphone;
  SourceRowModel applicationAudio;
  std::string detailKey = "dashboard.sourcesDetail";

  bool operator==(const SourcesCardModel&) const = default;
};

SourcesCardModel sourcesCardModel(const AppState& state, const AppPresentation& presentation);

}  // namespace lw
