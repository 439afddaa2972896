// The application shell's core-queue side: the start-up order, the delegate's one-time start,
// activation and termination, the menu rows that act on the coordinator, the main window's
// confirmations and its projection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/AppStartup.h"
#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/MainWindowConfirmations.h"
#include "app/shell/MainWindowContentProjection.h"
#include "connection/PairingCallbackDiagnostics.h"
#include "spool/RecordingDurableOperationLedger.h"
#include "spool/SpoolProviders.h"
#include "state/AppCoordinator.h"
#include "state/runtime/CoordinatorFakes.h"
#include "support/InMemoryKeychain.h"
#include "support/InMemoryUserDefaults.h"
#include "support/RecordingIntentSink.h"
#include "support/RecordingLogSink.h"
#include "support/SpoolStoreFixture.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Drops what it is given, as no test here reads the pairing diagnostics.
class NoDiagnostics final : public PairingCallbackDiagnosticsRecording {
 public:
  void record(PairingCallbackDiagnostic) override {}
};

// One log of what reached the state machine and the effect handler, in order.
class OrderLog {
 public:
  std::vector<std::string> entries;
  // Gives the position of the first match, or entries.size() when there is none. A test therefore
  // checks presence with an index below the size, and has to do so before it trusts a comparison
  // of two positions.
  std::size_t indexOf(const std::string& entry) const {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == entry) return i;
    }
    return entries.size();
  }
  std::size_t count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
  }
};

class LoggingHandler final : public AppEffectHandling {
 public:
  explicit LoggingHandler(OrderLog& log) : log_(log) {}
  // Keeps each effect in handled but logs just the two whose place in the start-up order matters.
  // The event sender is ignored, so no effect ever reports a result back, and the state moves on
  // without any service's reply.
  void handle(const AppEffect& effect, const ServiceEventSender&) override {
    handled.push_back(effect);
    if (effect.is<effect::RestoreConnectionFor>()) log_.entries.push_back("restoreConnectionFor");
    if (effect.is<effect::RefreshNotificationAuthorizationForBootstrap>()) log_.entries.push_back("refreshForBootstrap");
  }
  void shutdown() override { ++shutdowns; }

  std::vector<AppEffect> handled;
  int shutdowns = 0;

 private:
  OrderLog& log_;
};

class FakeShell final : public CompanionShellPresenting {
 public:
  // Keeps a copy of each state it is handed, so the length of the list tells whether another one
  // was delivered.
  void applyState(const AppState& state) override { states.push_back(state); }
  void presentDashboard() override { ++dashboardPresentations; }
  std::vector<AppState> states;
  int dashboardPresentations = 0;
};

class StartupTest : public ::testing::Test {
 protected:
  // Wires a real coordinator, launch recovery and delegate to the fakes. It is a method and not
  // part of the fixture's constructor so that a test can choose the state the coordinator starts
  // from; a test must call it before it uses the delegate, the coordinator or the spool.
  void build(AppState startup = initialState()) {
    AppCoordinatorServices services;
    services.mainExecutor = context.get_executor();
    services.effectHandler = handler;
    services.recordingAutomationPreferencesStore = stores;
    services.onboardingSchemaStore = stores;
    // These are borrowed pointers, so the fixture's clock has to outlive the coordinator. A wait
    // on it ends when the clock is advanced, which no test of this fixture does, so the
    // coordinator's timeouts stay out of the way.
    services.microphoneStopSleeper = clock.get();
    services.pairingAttemptSleeper = clock.get();
    services.bootstrapSleeper = clock.get();
    services.clock = clock.get();
    // Gives predictable ids: the counter is raised first, so the first id ends in 1. It is a
    // single byte, so after 255 ids it wraps to 0 and ids begin to repeat.
    services.newUuid = [this] {
      Uuid::Bytes bytes{};
      bytes[15] = ++uuids;
      return Uuid(bytes);
    };
    AppTransitionFunctions pure = pureAppTransitions();
    services.transitions.onUserIntent = pure.onUserIntent;
    // Wraps the real transition and logs the event before running it, so the entry stands ahead of
    // any effect the same event causes. The order tests depend on this. The real functions are
    // captured by value because the local they come from is gone when build() returns.
    services.transitions.onServiceEvent = [this, pure](const AppState& state, const ServiceEvent& event,
                                                       const TransitionContext& context) {
      if (event.is<event::BootstrapStarted>()) log.entries.push_back("bootstrapStarted");
      if (event.is<event::ProtectedWorkChanged>()) log.entries.push_back("protectedWorkChanged");
      return pure.onServiceEvent(state, event, context);
    };
    coordinator = AppCoordinator::make(startup, std::move(services));

    spool = makeLaunchRecoverySpool(temp.path() / "Recordings", std::make_shared<test::InMemoryKeychain>(),
                                    std::make_shared<SystemRandomness>(), SpoolPolicy{}, locks,
                                    std::make_shared<test::RecordingLogSink>());
    // Both executors are the same io_context, so the recovery's work runs on the test's thread and
    // runReady() is enough to bring it to its end.
    auto recovery =
        makeLaunchRecovery(context.get_executor(), context.get_executor(), spool, clock, nullptr, recoveryLog);
    delegate = std::make_shared<CompanionAppDelegate>(context.get_executor(), std::make_shared<NoDiagnostics>());
    delegate->configure(CompanionAppDelegate::Configuration{
        .coordinator = coordinator,
        .startup = [this, recovery] {
          // Counted here, at the delegate's call, so a second start is noticed even if the
          // coordinator would ignore it.
          ++startups;
          runStartup(context.get_executor(), recovery, coordinator);
        },
        .shell = shell,
        .recordingPromptPresenter = nullptr,
        .backupDeletionPresenter = nullptr,
        .userIntentSent = nullptr,
    });
  }

  static AppState initialState() {
    AppState state;
    state.onboarding = OnboardingState::checking;
    return state;
  }

  // Terminates even when the test has already done so, which is harmless because a second call
  // does nothing more. The delegate is null if a test never called build(). Running the context
  // afterwards lets queued handlers end while the members they refer to still exist.
  void TearDown() override {
    if (delegate) delegate->applicationWillTerminate();
    test::runReady(context);
  }

  // Declared first and so destroyed last, after the coordinator and the delegate that were given
  // its executor.
  asio::io_context context;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  OrderLog log;
  std::shared_ptr<LoggingHandler> handler = std::make_shared<LoggingHandler>(log);
  std::shared_ptr<test::RecordingStores> stores = std::make_shared<test::RecordingStores>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  test::TempDirectory temp;
  SpoolLockRegistry locks;
  std::shared_ptr<EncryptedSpool> spool;
  std::shared_ptr<test::RecordingLogSink> recoveryLog = std::make_shared<test::RecordingLogSink>();
  std::uint8_t uuids = 0;
  int startups = 0;
  std::shared_ptr<AppCoordinator> coordinator;
  std::shared_ptr<CompanionAppDelegate> delegate;
};

TEST_F(StartupTest, TheBootstrapBeginsBeforeTheLaunchRecoveryReports) {
  build();
  // Configuring hands the shell the current state and starts nothing: launching has not begun.
  ASSERT_EQ(shell->states.size(), 1u);
  EXPECT_EQ(shell->states[0].onboarding, OnboardingState::checking);
  test::runReady(context);
  EXPECT_EQ(startups, 0);
  EXPECT_TRUE(log.entries.empty());

  delegate->applicationWillFinishLaunching();
  // The start runs in a later turn, not inside the launch callback.
  EXPECT_EQ(startups, 0);
  test::runReady(context);
  ASSERT_EQ(startups, 1);

  // A missing entry has the list's size as its index, so bootstrap < restore alone would also hold
  // if nothing had been restored. The chain closes that gap: recovered is asserted to be in the
  // list, and each earlier step must lie below it. Positions 0, 1, 2 and 3 pass; a missing refresh
  // breaks the last comparison.
  const std::size_t bootstrap = log.indexOf("bootstrapStarted");
  const std::size_t restore = log.indexOf("restoreConnectionFor");
  const std::size_t recovered = log.indexOf("protectedWorkChanged");
  ASSERT_LT(recovered, log.entries.size()) << "the launch recovery reported nothing";
  EXPECT_LT(bootstrap, restore);
  EXPECT_LT(restore, log.indexOf("refreshForBootstrap"));
  EXPECT_LT(log.indexOf("refreshForBootstrap"), recovered);
  // The recovery's spool is its own, over the same root as the services' spool would be.
  EXPECT_EQ(spool->root(), temp.path() / "Recordings");

  // A repeated launch callback starts nothing more.
  delegate->applicationWillFinishLaunching();
  // The direct call takes another way in than the launch callback, and must find the start already
  // made.
  delegate->startIfReady();
  test::runReady(context);
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(log.count("bootstrapStarted"), 1u);
}

// A recording the launch shows as one that cannot be recovered is logged with why: here its upload
// records hold an action someone must take.
TEST_F(StartupTest, TheLaunchRecoveryTellsWhyARecordingCannotBeRecovered) {
  build();
  const std::string id = "rec-0001-abcdef";
  // The recording is written through the same spool object the recovery was built with, and before
  // launching, so that the recovery finds it.
  spool->createAdHocRecording(test::openSpoolManifest(id), false);
  constexpr std::uint64_t kPartNanoseconds = 30'000'000'000;
  for (std::int64_t sequence = 0; sequence < 3; ++sequence) {
    // A part goes through three steps: reserve it, write the bytes to the destination it was
    // given, then commit it under the same handle.
    const SpoolPrivatePartFile handle = spool->reservePart(id, SpoolTrack::microphone, sequence, test::kPartCodec);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // commit below then sees all 2,000 bytes; a named stream would still be open at that point.
    std::ofstream(handle.destination, std::ios::binary) << std::string(2'000, static_cast<char>('a' + sequence));
    // The parts follow each other without a gap: sequence 2 runs from 60 to 90 billion
    // nanoseconds, and is committed at offset 60,000 with length 30,000.
    const auto start = static_cast<std::uint64_t>(sequence) * kPartNanoseconds;
    spool->commitPart(handle, sequence * 30'000, 30'000,
                      SpoolPartTiming{SpoolPartTiming::Available{1, start, start + kPartNanoseconds, 16'000}});
  }
  spool->closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T10:00:00Z", {}, {});
  // This entry is what makes the recording need a person. The parts and the manifest are in order,
  // which is why the second log line expected below still calls the recording healthy.
  spool->upsertOperationLedgerEntry(RecordingDurableOperationState::validated(
                                        {id, "create", "idem-key-0123456789abcdefgh"}, std::nullopt, "part_rejected"),
                                    id);

  delegate->applicationWillFinishLaunching();
  test::runReady(context);
  // Makes sure the recovery got as far as reporting; without it, a missing log line could not be
  // told from a recovery that never ran.
  ASSERT_LT(log.indexOf("protectedWorkChanged"), log.entries.size()) << "the launch recovery reported nothing";
  // Contains() lets other entries stand beside this one, but level, category and text must match
  // exactly.
  EXPECT_THAT(recoveryLog->entries(),
              testing::Contains(test::RecordingLogSink::Entry{
                  LogLevel::notice, "spool",
                  "Recording rec-0001-abcdef cannot be recovered: its upload records need someone to look at them"}));
  EXPECT_THAT(recoveryLog->entries(),
              testing::Contains(test::RecordingLogSink::Entry{
                  LogLevel::debug, "spool", "The launch recovery found recording rec-0001-abcdef: protected (healthy)"}));
}

// Opening the tray menu is a look, not the application becoming active: only the permissions are
// read again, and the notification reading, which restarts the retention sweep's full pass of
// status reads against the deployment, is left to activation.
TEST_F(StartupTest, TenTrayMenuOpeningsReadOnlyThePermissions) {
  build();
  for (int opening = 0; opening < 10; ++opening) delegate->refreshPermissionStatus();
  test::runReady(context);
  // Exactly one effect for each opening: ten in total leaves no room for a notification reading
  // beside the permission reading.
  ASSERT_EQ(handler->handled.size(), 10u);
  for (const AppEffect& effect : handler->handled) EXPECT_TRUE(effect.is<effect::RefreshSystemPermissionStatus>());

  // No handlers need to run for this check: the termination takes hold at once, so the very next
  // refresh hands nothing over.
  delegate->applicationWillTerminate();
  delegate->refreshPermissionStatus();
  EXPECT_EQ(handler->handled.size(), 10u);
}

TEST_F(StartupTest, ActivationRefreshesUntilTerminationWhichHappensOnce) {
  build();
  delegate->applicationDidBecomeActive();
  // Checked without running the context, so both effects must reach the handler inside the
  // activation call, the permissions first.
  ASSERT_EQ(handler->handled.size(), 2u);
  EXPECT_TRUE(handler->handled[0].is<effect::RefreshSystemPermissionStatus>());
  EXPECT_TRUE(handler->handled[1].is<effect::RefreshNotificationAuthorization>());
  // Taken before terminating, so that a state published by the termination itself would be noticed
  // too.
  const std::size_t statesBefore = shell->states.size();

  delegate->applicationWillTerminate();
  EXPECT_TRUE(coordinator->applicationHasTerminated());
  EXPECT_EQ(handler->shutdowns, 1);
  delegate->applicationWillTerminate();
  EXPECT_EQ(handler->shutdowns, 1);

  // Nothing is handed over after termination, and no state reaches the shell.
  delegate->applicationDidBecomeActive();
  delegate->performRecordingCommand(UserIntent{intent::RequestManualRecording{}});
  test::runReady(context);
  EXPECT_EQ(handler->handled.size(), 2u);
  EXPECT_EQ(shell->states.size(), statesBefore);

  // Launching after termination still starts at most once, and the coordinator ignores it.
  delegate->applicationWillFinishLaunching();
  test::runReady(context);
  // The entry is written by the wrapped transition, so a count of zero means the event did not
  // even reach the state machine.
  EXPECT_EQ(log.count("bootstrapStarted"), 0u);
}

TEST_F(StartupTest, QuitNeedsTheWindowOnlyWhenItMustBeConfirmed) {
  AppState recording = initialState();
  recording.onboarding = OnboardingState::ready;
  // A running recording is what makes the quit need a confirmation; the test below starts from the
  // same phase without a session and quits at once.
  recording.session = session::Recording{RecordingCandidate{"system-mix"}};
  build(recording);
  delegate->requestQuit();
  EXPECT_EQ(coordinator->state().quit, QuitState::confirmationRequired);
  // The quit question is shown by the main window, and its confirmations show nothing while the
  // window is not presented. The delegate therefore has to bring the window up, or the quit would
  // wait for an answer nobody can give.
  EXPECT_EQ(shell->dashboardPresentations, 1);
  EXPECT_FALSE(coordinator->applicationHasTerminated());
}

TEST_F(StartupTest, QuitWithNothingToConfirmTerminatesWithoutTheWindow) {
  AppState ready = initialState();
  ready.onboarding = OnboardingState::ready;
  build(ready);
  delegate->requestQuit();
  // Gives work queued by the request its turn before the outcome is read.
  test::runReady(context);
  EXPECT_EQ(shell->dashboardPresentations, 0);
  EXPECT_TRUE(coordinator->applicationHasTerminated());
  EXPECT_EQ(handler->shutdowns, 1);
}

TEST(InitialAppStateTest, StartsAtCheckingWithTheStoredFlags) {
  struct Case {
    std::optional<std::int64_t> schemaVersion;
    bool installed;
    bool emptyDomain;
    bool expectCurrent;
    bool expectLoginPending;
  };
  // Version 1 is the current one, so 2 counts as not current, just like no version at all. The
  // login registration is pending in the third case alone, where there are installation defaults
  // and their domain is empty.
  const Case cases[] = {
      {1, true, false, true, false},
      {2, true, false, false, false},
      {std::nullopt, true, true, false, true},
      // A test run keeps no installation defaults, even on a fresh domain.
      {std::nullopt, false, true, false, false},
  };
  for (const Case& c : cases) {
    auto defaults = std::make_shared<test::InMemoryUserDefaults>();
    // Storing a version also makes the domain non-empty, so the first two cases do not count as a
    // fresh installation.
    if (c.schemaVersion) defaults->setInteger("onboarding.schemaVersion", *c.schemaVersion);
    if (!c.emptyDomain && !c.schemaVersion) defaults->setBool("recordingAutomation.monitorsMicrophoneActivity", true);
    test::RecordingStores preferences;
    // Reads the version from the same defaults at each call, with 0 standing in for a missing one.
    // The deferred flag is fixed to true so that the last expectation can tell that the state took
    // it from this store.
    class Onboarding final : public OnboardingSchemaStoring {
     public:
      explicit Onboarding(std::shared_ptr<UserDefaults> d) : d_(std::move(d)) {}
      bool isOnboardingComplete() const override { return d_->integer("onboarding.schemaVersion").valueOr(0) == 1; }
      void markOnboardingComplete() override {}
      bool notificationAuthorizationDeferred() const override { return true; }
      void setNotificationAuthorizationDeferred(bool) override {}

     private:
      std::shared_ptr<UserDefaults> d_;
    } onboarding(defaults);
    std::optional<InstallationDefaults> installation;
    // Left empty for a test run, so that initialAppState() has no installation domain to look at
    // and cannot take the empty one for a new installation.
    if (c.installed) installation = InstallationDefaults{defaults};
    const AppState state = initialAppState(installation, preferences, onboarding);
    EXPECT_EQ(state.onboarding, OnboardingState::checking);
    EXPECT_EQ(state.onboardingSchemaIsCurrent, c.expectCurrent);
    EXPECT_EQ(state.initialLoginRegistrationPending, c.expectLoginPending);
    EXPECT_TRUE(state.notificationAuthorizationDeferred);
  }
}

// Alerts that stay up until the test answers them; an answer may be reported more than once,
// as a platform that reports a dismissal after a button does.
class FakeAlerts final : public AlertPresenting {
 public:
  // Held by both the handle and the list, so a test can answer an alert that the confirmations
  // have already closed and let go of.
  struct Alert {
    AlertTexts texts;
    std::function<void(bool)> answered;
    bool closed = false;
  };
  class Handle final : public AlertHandle {
   public:
    explicit Handle(std::shared_ptr<Alert> alert) : alert_(std::move(alert)) {}
    void setTexts(const AlertTexts& texts) override { alert_->texts = texts; }
    // Dropped, since no test in this part reads a counted title.
    void setConfirmTitle(const std::string&) override {}
    void close() override { alert_->closed = true; }

   private:
    std::shared_ptr<Alert> alert_;
  };

  std::unique_ptr<AlertHandle> show(const AlertTexts& texts, std::function<void(bool)> answered) override {
    alerts.push_back(std::make_shared<Alert>(Alert{texts, std::move(answered)}));
    return std::make_unique<Handle>(alerts.back());
  }
  std::vector<std::shared_ptr<Alert>> alerts;
};

class ConfirmationsTest : public ::testing::Test {
 protected:
  // The last argument is called with a callback to run once the answer has been processed. The
  // fixture stores that callback instead of running it, so a test can look at the time between an
  // answer and its processing, and end it with passBarriers().
  ConfirmationsTest() {
    confirmations = MainWindowConfirmations::make(localization, sink, alerts, [this](std::function<void()> done) {
      barriers.push_back(std::move(done));
    });
  }
  void passBarriers() {
    // The list is moved out first because a callback may add a new barrier while the loop runs,
    // which could invalidate the iterators. A barrier added that way waits for the next call.
    auto pending = std::move(barriers);
    for (auto& done : pending) done();
  }
  // A state in which the associated recording's question is open, with onboarding finished.
  static AppState associatedConfirming() {
    AppState state;
    state.onboarding = OnboardingState::ready;
    state.associatedCapture = associated::Confirming{};
    return state;
  }

  std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
  // The tables are empty, so each text comes back as its key and the expectations can compare with
  // keys.
  AppLocalization localization{defaults, {"en"}, LocalizationTables{}};
  std::shared_ptr<test::RecordingIntentSink> sink = std::make_shared<test::RecordingIntentSink>();
  std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
  std::vector<std::function<void()>> barriers;
  std::shared_ptr<MainWindowConfirmations> confirmations;
};

TEST_F(ConfirmationsTest, AButtonsAnswerIsNeverFollowedByADismissalCancel) {
  // Needed before the update: a question is held back until the window has been presented.
  confirmations->windowDidPresent();
  confirmations->update(associatedConfirming());
  ASSERT_EQ(alerts->alerts.size(), 1u);
  EXPECT_EQ(alerts->alerts[0]->texts.confirm, "associated.confirmation.start");

  // The start button, then the platform's report that the alert went away.
  alerts->alerts[0]->answered(true);
  alerts->alerts[0]->answered(false);
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_TRUE(sink->sent[0].is<intent::AuthorizeAssociatedRecording>());

  // A state published before the answer was processed does not ask again.
  confirmations->update(associatedConfirming());
  // The barrier is still pending, so the question counts as answered although the state goes on
  // holding it.
  EXPECT_EQ(alerts->alerts.size(), 1u);
  // Once it is processed, a question the state still holds is asked again.
  passBarriers();
  // No new update was needed: passing the barrier makes the confirmations look again at the last
  // state they were given.
  EXPECT_EQ(alerts->alerts.size(), 2u);
  AppState preparing = associatedConfirming();
  // The question is gone from this state, so its alert is closed without an answer. The count of 1
  // below shows that this closing is not reported as a cancel.
  preparing.associatedCapture = associated::Idle{};
  confirmations->update(preparing);
  EXPECT_TRUE(alerts->alerts[1]->closed);
  EXPECT_EQ(sink->sent.size(), 1u);
}

TEST_F(ConfirmationsTest, EachQuestionSendsItsOwnAnswers) {
  // ask puts the question into an otherwise ready state, and expect recognises the intent that the
  // given button must send. Confirming the associated recording is left out here because the test
  // above covers it.
  struct Case {
    std::function<void(AppState&)> ask;
    bool confirmed;
    std::function<bool(const UserIntent&)> expect;
  };
  const Case cases[] = {
      {[](AppState& s) { s.quit = QuitState::confirmationRequired; }, true,
       [](const UserIntent& i) { return i.is<intent::ConfirmQuit>(); }},
      {[](AppState& s) { s.quit = QuitState::confirmationRequired; }, false,
       [](const UserIntent& i) { return i.is<intent::CancelQuit>(); }},
      {[](AppState& s) { s.localDisconnectConfirmationRequired = true; }, true,
       [](const UserIntent& i) { return i.is<intent::ConfirmLocalDisconnect>(); }},
      {[](AppState& s) { s.localDisconnectConfirmationRequired = true; }, false,
       [](const UserIntent& i) { return i.is<intent::CancelLocalDisconnect>(); }},
      {[](AppState& s) { s.associatedCapture = associated::Confirming{}; }, false,
       [](const UserIntent& i) { return i.is<intent::CancelAssociatedSelection>(); }},
  };
  for (const Case& c : cases) {
    sink->sent.clear();
    alerts->alerts.clear();
    // New confirmations for each case, so no answered question carries over. The barrier callback
    // is dropped, which leaves the answer unprocessed for good, and so the question cannot come up
    // a second time and disturb the count.
    confirmations = MainWindowConfirmations::make(localization, sink, alerts, [](std::function<void()>) {});
    confirmations->windowDidPresent();
    AppState state;
    state.onboarding = OnboardingState::ready;
    c.ask(state);
    confirmations->update(state);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    alerts->alerts[0]->answered(c.confirmed);
    // Asserted before the element is read, since sent[0] on an empty list would be undefined
    // behaviour.
    ASSERT_EQ(sink->sent.size(), 1u);
    EXPECT_TRUE(c.expect(sink->sent[0]));
  }
}

TEST_F(ConfirmationsTest, ClosingTheWindowKeepsTheQuestionAndSendsNothing) {
  AppState state;
  state.onboarding = OnboardingState::ready;
  state.localDisconnectConfirmationRequired = true;
  confirmations->update(state);
  // Not shown while the window is not.
  EXPECT_TRUE(alerts->alerts.empty());
  // The question from the earlier update was kept and appears now, without the state being sent
  // again.
  confirmations->windowDidPresent();
  ASSERT_EQ(alerts->alerts.size(), 1u);
  confirmations->windowWillClose();
  EXPECT_TRUE(alerts->alerts[0]->closed);
  // An answer from the alert taken away counts for nothing.
  alerts->alerts[0]->answered(false);
  EXPECT_TRUE(sink->sent.empty());
  confirmations->windowDidPresent();
  // The question was taken away but not answered, so presenting the window again asks it in a new
  // alert, and the old one stays closed at index 0.
  ASSERT_EQ(alerts->alerts.size(), 2u);
  EXPECT_EQ(alerts->alerts[1]->texts.confirm, "action.disconnectLocally");

  // This answer comes from an alert that is still up, so the sink's termination is the one thing
  // that keeps it from being recorded.
  sink->terminated = true;
  alerts->alerts[1]->answered(true);
  EXPECT_TRUE(sink->sent.empty());
}

TEST(MainWindowContentProjectionTest, MeetingsAddressAndSetup) {
  struct Case {
    std::optional<std::string> deployment;
    std::optional<std::string> meetings;
  };
  // The path is added to the deployment's address with its port kept and a trailing slash not
  // doubled: an address ending in :8443/ gives one ending in :8443/meetings. Text that is not an
  // address gives no link, as does a missing one.
  const Case cases[] = {
      {"https://lumenwarden.example", "https://lumenwarden.example/meetings"},
      {"https://lumenwarden.example:8443/", "https://lumenwarden.example:8443/meetings"},
      {"not an address", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    AppState state;
    state.deploymentURL = c.deployment;
    EXPECT_EQ(MainWindowContentProjection::fromState(state).meetingsURL, c.meetings);
  }
  for (OnboardingState phase : {OnboardingState::checking, OnboardingState::microphoneSetup,
                                OnboardingState::notificationSetup, OnboardingState::murmletSetup,
                                OnboardingState::ready}) {
    AppState state;
    state.onboarding = phase;
    // Compared with settingsReachable() and not with a fixed list, so the setup view and the
    // settings cannot drift apart: in each of these phases exactly one of the two is available.
    EXPECT_EQ(MainWindowContentProjection::fromState(state).showsSetup, !settingsReachable(phase));
  }
  AppState stopping;
  // A recording that is being stopped still counts as one to report on, so the status stays
  // visible until the session has left this phase.
  stopping.session = session::Stopping{};
  EXPECT_TRUE(MainWindowContentProjection::fromState(stopping).showsRecordingStatus);
}

}  // namespace
}  // namespace lw
