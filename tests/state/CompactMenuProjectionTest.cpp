/*
 * Builds AppState values by hand, turns each into a compact menu with
 * CompactMenuProjection::fromState, and compares the result with literals. Some tests check the
 * whole ordered row list from rows(), while the table tests look at one field at a time, such as
 * the status, the recording command, the meetings link or the dashboard warning. Projections share
 * one fixed clock value, so elapsed times come out exact. The last two tests call the duration
 * formatters directly, covering rounding, negative input and the ends of the integer range.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "state/CompactMenuProjection.h"
#include "state/DurationFormatting.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Phase = BackgroundUploadWork::Phase;
using Reason = ActionRequiredReason;
using Arrange = void (*)(AppState&);
namespace status = compact_menu::status;
namespace menuRow = compact_menu::row;
using compact_menu::command::Start;
using compact_menu::command::Stop;
using Row = CompactMenuProjection::Row;

// Start times below are written as offsets from this instant, so an expected label follows from
// the offset alone: kMenuNow - 75s reads 1:15 whenever the test runs.
const WallDate kMenuNow{1'700'000'000s};
const Uuid kMenuU = *Uuid::parse("00000000-0000-4000-8000-000000000001");

// Sets the connection, permission and recording runtime fields that together enable Start. The
// session and deployment address keep their defaults, so a case that needs a session or a meetings
// link sets it after this call.
void menuReadyToRecord(AppState& s) {
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
}

// Passes the fixed clock, so two projections of an unchanged state cannot differ through the
// passing of time.
CompactMenuProjection project(const AppState& state) {
  return CompactMenuProjection::fromState(state, kMenuNow);
}

// A default state has no status, so the list opens with Connect instead of a status row. Start is
// still listed but disabled, which keeps the recording row present whether or not it can be used.
TEST(CompactMenuProjectionTest, UnpairedAndIdleOffersConnectAndADisabledStart) {
  const AppState state;
  const CompactMenuProjection menu = project(state);
  EXPECT_EQ(menu.rows(),
            (std::vector<Row>{menuRow::Connect{}, menuRow::Separator{},
                              menuRow::Recording{Start{intent::RequestManualRecording{}}, false},
                              menuRow::Separator{}, menuRow::Dashboard{false}, menuRow::Separator{},
                              menuRow::Settings{}, menuRow::Quit{}}));
}

// Covers two stages of launch in which a missing connection doesn't yet mean unpaired. In both,
// offering Connect would invite the user to pair an installation whose stored pairing has merely
// not been read.
TEST(CompactMenuProjectionTest, ARestoreWaitingForTheKeyringSaysSoAndOffersNoConnect) {
  AppState state;
  state.bootstrapOperation = kMenuU;
  state.onboarding = OnboardingState::checking;
  // The launch's restore has not answered yet: the installation may well be paired.
  EXPECT_FALSE(project(state).showsConnect);
  // The outstanding bootstrap and the checking onboarding state give Preparing here, where a plain
  // default state gives no status at all.
  EXPECT_EQ(project(state).status, CompactMenuProjection::Status{status::Preparing{}});

  // Second stage, on the same state object: bootstrapOperation stays set while onboarding moves on
  // and the keychain wait is flagged.
  state.onboarding = OnboardingState::ready;
  state.connectionRestoreAwaitsKeychain = true;
  state.permissions = PermissionsState::ready;
  state.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  // Start is enabled although the connection was never set to paired. The RecordingCommand table
  // has the same permissions and runtime without the keychain wait, and there Start is disabled,
  // so the wait is what makes the difference.
  EXPECT_EQ(project(state).rows(),
            (std::vector<Row>{menuRow::Status{status::AwaitingKeychain{}}, menuRow::Separator{},
                              menuRow::Recording{Start{intent::RequestManualRecording{}}, true},
                              menuRow::Separator{}, menuRow::Dashboard{false}, menuRow::Separator{},
                              menuRow::Settings{}, menuRow::Quit{}}));
}

// Recording works without a pairing, so Connect and Stop appear together. 75 seconds is one minute
// and 15 seconds, hence 1:15. The dashboard row carries no warning and there is no meetings row.
TEST(CompactMenuProjectionTest, UnpairedLocalRecordingShowsItsTimeAndStop) {
  AppState state;
  state.session = session::Recording{{"system-mix"}};
  state.recordingStartedAt = kMenuNow - 75s;
  const CompactMenuProjection menu = project(state);
  EXPECT_EQ(
      menu.rows(),
      (std::vector<Row>{menuRow::Status{status::Recording{"1:15"}}, menuRow::Connect{}, menuRow::Separator{},
                        menuRow::Recording{Stop{intent::StopRecording{}}, true}, menuRow::Separator{},
                        menuRow::Dashboard{false}, menuRow::Separator{}, menuRow::Settings{}, menuRow::Quit{}}));

  // Without a start time there is no time to show.
  state.recordingStartedAt.reset();
  EXPECT_EQ(project(state).status, CompactMenuProjection::Status{status::Recording{}});
}

// The stored address ends in a slash and the link has a single slash before "meetings", so the
// path is joined and not just appended with its own separator. The meetings row shares a section
// with the dashboard row.
TEST(CompactMenuProjectionTest, PairedAndReadyLinksTheMeetingsPage) {
  AppState state;
  menuReadyToRecord(state);
  state.deploymentURL = "https://lumen.example.com/";
  const CompactMenuProjection menu = project(state);
  EXPECT_EQ(menu.rows(),
            (std::vector<Row>{menuRow::Status{status::Monitoring{}}, menuRow::Separator{},
                              menuRow::Recording{Start{intent::RequestManualRecording{}}, true},
                              menuRow::Separator{}, menuRow::Dashboard{false},
                              menuRow::Murmlet{"https://lumen.example.com/meetings"}, menuRow::Separator{},
                              menuRow::Settings{}, menuRow::Quit{}}));
}

TEST(CompactMenuProjectionTest, MeetingsLinkOnlyForAPairedValidDeployment) {
  const struct {
    const char* name;
    ConnectionState connection;
    // An absent address and an empty one are separate cases with the same outcome, no link.
    std::optional<std::string> stored;
    std::optional<std::string> url;
  } cases[] = {
      {"canonical", ConnectionState::paired, "https://lumen.example.com/",
       "https://lumen.example.com/meetings"},
      {"with a port", ConnectionState::paired, "https://lumen.example.com:8443/",
       "https://lumen.example.com:8443/meetings"},
      {"validated again into canonical form", ConnectionState::paired, "HTTPS://Lumen.Example.COM",
       "https://lumen.example.com/meetings"},
      {"IPv6 literal", ConnectionState::paired, "https://[::1]:9443/",
       "https://[::1]:9443/meetings"},
      {"plain http", ConnectionState::paired, "http://lumen.example.com/", std::nullopt},
      {"loopback http", ConnectionState::paired, "http://localhost:8080/", std::nullopt},
      {"a path", ConnectionState::paired, "https://lumen.example.com/evil", std::nullopt},
      {"user info", ConnectionState::paired, "https://user@lumen.example.com/", std::nullopt},
      {"a query", ConnectionState::paired, "https://lumen.example.com/?next=x", std::nullopt},
      {"another scheme", ConnectionState::paired, "javascript:alert(1)", std::nullopt},
      {"empty", ConnectionState::paired, "", std::nullopt},
      {"no stored address", ConnectionState::paired, std::nullopt, std::nullopt},
      {"unpaired", ConnectionState::unpaired, "https://lumen.example.com/", std::nullopt},
      {"revoked", ConnectionState::revoked, "https://lumen.example.com/", std::nullopt},
      {"disconnecting", ConnectionState::disconnecting, "https://lumen.example.com/", std::nullopt},
  };
  // Checks the field and the row list against the same expectation, so a URL cannot be computed
  // without its row showing, nor a row appear without a URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.connection = c.connection;
    state.deploymentURL = c.stored;
    const CompactMenuProjection menu = project(state);
    EXPECT_EQ(menu.murmletURL, c.url);
    const std::vector<Row> rows = menu.rows();
    const bool listed = std::find_if(rows.begin(), rows.end(), [](const Row& r) {
                          return std::holds_alternative<menuRow::Murmlet>(r);
                        }) != rows.end();
    EXPECT_EQ(listed, c.url.has_value());
  }
}

// Expects an empty status where the menu shows no status row, as for an unpaired or revoked
// connection with no session. Once a session is under way it decides the status: Stopping shows
// even while sign-in is needed.
TEST(CompactMenuProjectionTest, StatusBySession) {
  const struct {
    const char* name;
    // A plain function pointer, which lets captureless lambdas and menuReadyToRecord itself serve
    // as table entries.
    Arrange arrange;
    std::optional<CompactMenuProjection::Status> status;
  } cases[] = {
      {"unpaired idle", [](AppState&) {}, std::nullopt},
      {"revoked", [](AppState& s) { s.connection = ConnectionState::revoked; }, std::nullopt},
      {"sign-in needed while stopping",
       [](AppState& s) {
         s.connection = ConnectionState::authRequired;
         s.session = session::Stopping{{"mic"}};
       },
       status::Stopping{}},
      {"paired idle, monitoring", menuReadyToRecord, status::Monitoring{}},
      {"paired idle, monitoring off",
       [](AppState& s) {
         // The shared setup runs first and the case then changes one thing, so the different
         // status can be put down to that change. With monitoring off, the same ready state reads
         // Ready instead of Monitoring.
         menuReadyToRecord(s);
         s.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
       },
       status::Ready{}},
      {"paired idle, setup unfinished",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.onboarding = OnboardingState::murmletSetup;
       },
       status::Preparing{}},
      {"uploading",
       [](AppState& s) {
         // Uploading and uploaded sessions don't displace Monitoring, so upload progress is not
         // reported through this status.
         menuReadyToRecord(s);
         s.session = session::Uploading{50};
       },
       status::Monitoring{}},
      {"uploaded",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.session = session::Uploaded{};
       },
       status::Monitoring{}},
      {"pairing counts as connected for the menu",
       [](AppState& s) { s.connection = ConnectionState::pairing; }, status::Monitoring{}},
      {"recording",
       [](AppState& s) {
         // 3600 seconds is exactly one hour, the point at which the label gains an hours field:
         // 1:00:00 and not 60:00.
         menuReadyToRecord(s);
         s.session = session::Recording{{"mic"}};
         s.recordingStartedAt = kMenuNow - 3600s;
       },
       status::Recording{"1:00:00"}},
      {"stop recovery",
       [](AppState& s) {
         // Stop recovery shares the Stopping status with an ordinary stop. The two are told apart
         // by the recording command, tested below.
         menuReadyToRecord(s);
         s.session = session::StopRecovery{{"mic"}};
       },
       status::Stopping{}},
      {"action required",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.session = session::ActionRequired{Reason::uploadFailed};
       },
       status::ActionRequired{}},
      {"candidate",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.session = session::Candidate{{"mic"}};
       },
       status::Preparing{}},
      {"claiming",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.session = session::Claiming{{"mic"}};
       },
       status::Preparing{}},
      {"finalizing",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.session = session::Finalizing{};
       },
       status::Preparing{}},
      {"ad-hoc preparing",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.session = session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, kMenuU};
       },
       status::Preparing{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    c.arrange(state);
    EXPECT_EQ(project(state).status, c.status);
  }
}

// Checks the command together with its enabled flag, because a disabled row still carries a
// command. A stopping session, for instance, keeps Stop with StopRecording but cannot be clicked.
TEST(CompactMenuProjectionTest, RecordingCommand) {
  const struct {
    const char* name;
    Arrange arrange;
    CompactMenuProjection::Command command;
    bool enabled;
  } cases[] = {
      {"recording", [](AppState& s) { s.session = session::Recording{{"mic"}}; },
       Stop{intent::StopRecording{}}, true},
      {"stop recovery with protected work",
       [](AppState& s) {
         // Protected work changes two things at once in stop recovery: the intent becomes
         // RetryStop and the row is enabled. The next case, without it, falls back to a disabled
         // StopRecording.
         s.session = session::StopRecovery{{"mic"}};
         s.protectedWork = ProtectedWorkState::protected_;
       },
       Stop{intent::RetryStop{}}, true},
      {"stop recovery, nothing protected",
       [](AppState& s) { s.session = session::StopRecovery{{"mic"}}; },
       Stop{intent::StopRecording{}}, false},
      {"stopping", [](AppState& s) { s.session = session::Stopping{{"mic"}}; },
       Stop{intent::StopRecording{}}, false},
      {"ad-hoc offer",
       [](AppState& s) {
         // An ad-hoc offer keeps the Start row but sends ConfirmAdHocRecording, so clicking it
         // answers the pending offer instead of requesting a new manual recording.
         menuReadyToRecord(s);
         s.session = session::AdHocCandidate{};
       },
       Start{intent::ConfirmAdHocRecording{}}, true},
      // Without a deployment the menu's way forward is to connect.
      {"local runtime ready but unpaired",
       [](AppState& s) {
         s.permissions = PermissionsState::ready;
         s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
       },
       Start{intent::RequestManualRecording{}}, false},
      {"paired and ready", menuReadyToRecord, Start{intent::RequestManualRecording{}}, true},
      {"paired without a local runtime",
       [](AppState& s) { s.connection = ConnectionState::paired; },
       Start{intent::RequestManualRecording{}}, false},
      {"local start failed",
       [](AppState& s) {
         // A failed local start leaves the session in ActionRequired, yet Start stays enabled so
         // the user can try again from the menu.
         menuReadyToRecord(s);
         s.session = session::ActionRequired{Reason::recordingFailed};
         s.localRecordingStartFailure = LocalRecordingStartFailure::captureUnavailable;
       },
       Start{intent::RequestManualRecording{}}, true},
      {"finalizing",
       [](AppState& s) {
         menuReadyToRecord(s);
         s.session = session::Finalizing{};
       },
       Start{intent::RequestManualRecording{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    c.arrange(state);
    const CompactMenuProjection menu = project(state);
    EXPECT_EQ(menu.recordingCommand, c.command);
    EXPECT_EQ(menu.recordingCommandEnabled, c.enabled);
  }
}

// Leaves the server processing state and the action error code at their defaults. Cases that
// depend on them set them on the stored element afterwards.
BackgroundUploadWork menuWork(Phase phase) {
  return BackgroundUploadWork{.recordingID = "rec-1", .phase = phase};
}

// The warning can come from the session, the capture notice, track health or background uploads.
// Each case starts from a default state, so one source is tested without help from the others.
TEST(CompactMenuProjectionTest, DashboardWarning) {
  const struct {
    const char* name;
    Arrange arrange;
    bool warning;
  } cases[] = {
      {"nothing wrong", menuReadyToRecord, false},
      {"stop recovery", [](AppState& s) { s.session = session::StopRecovery{{"mic"}}; }, true},
      {"action required",
       [](AppState& s) { s.session = session::ActionRequired{Reason::serviceUnavailable}; }, true},
      {"associated notice",
       [](AppState& s) { s.associatedCaptureNotice = AssociatedCaptureNotice::contextFailed; },
       true},
      {"failed track while recording",
       [](AppState& s) {
         // Track health counts while a recording is running. The next case sets a failed track
         // with neither session nor start time and expects no warning.
         s.session = session::Recording{{"mic"}};
         s.recordingStartedAt = kMenuNow;
         s.trackHealth.system = TrackStatus::failed;
       },
       true},
      {"failed track without a recording",
       [](AppState& s) { s.trackHealth.microphone = TrackStatus::failed; }, false},
      {"degraded track while recording",
       [](AppState& s) {
         // Degraded is not enough for a warning, even with a recording start time set; failed is.
         s.recordingStartedAt = kMenuNow;
         s.trackHealth.microphone = TrackStatus::degraded;
       },
       false},
      {"retained and ready",
       [](AppState& s) {
         s.backgroundUploads = {menuWork(Phase::backupRetained)};
         s.backgroundUploads[0].serverProcessingState = "ready";
       },
       false},
      {"retained, outcome unknown",
       [](AppState& s) {
         // The same retained, ready upload as in the case above, plus an unknown request outcome.
         // The error code wins over the ready state, so a check of the processing state alone
         // would miss it.
         s.backgroundUploads = {menuWork(Phase::backupRetained)};
         s.backgroundUploads[0].serverProcessingState = "ready";
         s.backgroundUploads[0].actionErrorCode = "request_outcome_unknown";
       },
       true},
      {"retained, processing failed",
       [](AppState& s) {
         s.backgroundUploads = {menuWork(Phase::backupRemoved)};
         s.backgroundUploads[0].serverProcessingState = "source_reupload_required";
       },
       true},
      {"uploading", [](AppState& s) { s.backgroundUploads = {menuWork(Phase::uploading)}; }, false},
      {"reprocessing", [](AppState& s) { s.backgroundUploads = {menuWork(Phase::reprocessing)}; },
       false},
      {"one row of several needs the user",
       [](AppState& s) {
         // One blocked upload among several is enough, and it comes second here, so looking at the
         // first element alone would fail.
         s.backgroundUploads = {menuWork(Phase::finalizing), menuWork(Phase::recoveryBlocked)};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    c.arrange(state);
    EXPECT_EQ(project(state).dashboardHasWarning, c.warning);
  }

  // These phases warn by themselves, with no error code or server state. The streamed number
  // identifies the phase on failure, since the loop has no named cases.
  for (Phase phase : {Phase::uploadPending, Phase::uploadFailed, Phase::finalizationPending,
                      Phase::finalizationFailed, Phase::recoveryBlocked,
                      Phase::backupDeletionFailed, Phase::failedRecordingDeletionFailed}) {
    AppState state;
    state.backgroundUploads = {menuWork(phase)};
    EXPECT_TRUE(project(state).dashboardHasWarning) << static_cast<int>(phase);
  }
}

// Minutes are unpadded below an hour and padded above it, and hours never roll over into days.
// 90061 is 25 hours (90000), one minute and one second, giving 25:01:01. The minimum value has no
// positive counterpart in 64 bits, so negating it would overflow; it must be treated as zero. The
// maximum leaves 1807 seconds after whole hours, which is 30:07.
TEST(DurationFormattingTest, MinutesBelowAnHourThenHours) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0:00"},
      {59, "0:59"},
      {60, "1:00"},
      {3'599, "59:59"},
      {3'600, "1:00:00"},
      {90'061, "25:01:01"},
      {360'000, "100:00:00"},
      // A negative duration shows as none.
      {-1, "0:00"},
      {std::numeric_limits<std::int64_t>::min(), "0:00"},
      {std::numeric_limits<std::int64_t>::max(), "2562047788015215:30:07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDurationSeconds(c.seconds), c.text) << c.seconds;
  }
}

// A missing start counts as zero, and partial seconds are dropped, so 59.999 seconds still reads
// 0:59. The last case subtracts the extreme dates, whose difference doesn't fit; the result is
// held at the longest 64-bit nanosecond interval, about 9223372036 seconds, or 2562047 hours, 47
// minutes and 16 seconds.
TEST(DurationFormattingTest, ElapsedSinceTruncatesAndNeverGoesNegative) {
  EXPECT_EQ(formatElapsedSince(std::nullopt, kMenuNow), "0:00");
  EXPECT_EQ(formatElapsedSince(kMenuNow, kMenuNow), "0:00");
  EXPECT_EQ(formatElapsedSince(kMenuNow - 59'999ms, kMenuNow), "0:59");
  EXPECT_EQ(formatElapsedSince(kMenuNow - 60s, kMenuNow), "1:00");
  EXPECT_EQ(formatElapsedSince(kMenuNow - 3'599s, kMenuNow), "59:59");
  EXPECT_EQ(formatElapsedSince(kMenuNow - 3'600s, kMenuNow), "1:00:00");
  // A start after now (the wall clock was set back) shows no time rather than a negative one.
  EXPECT_EQ(formatElapsedSince(kMenuNow + 1ns, kMenuNow), "0:00");
  // A start well in the future gives the same text as one a nanosecond ahead, so the size of the
  // clock change doesn't matter.
  EXPECT_EQ(formatElapsedSince(kMenuNow + 2h, kMenuNow), "0:00");
  // Dates too far apart to subtract show the longest interval instead of wrapping.
  EXPECT_EQ(formatElapsedSince(WallDate::min(), WallDate::max()), "2562047:47:16");
}

}  // namespace
}  // namespace lw
