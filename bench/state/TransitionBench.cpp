// Every input runs one pure transition on the core queue and takes the state it returns. Goal: a
// median of 2 µs or less per pure transition of a typical state with 100 rows of background work;
// each input is measured with 0 and with 100 rows in the same run, the 0-row figure beside it as
// its anchor. Copies of the state share the rows, so only a transition that writes a row pays for
// it, and then only for that row.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/Random.h"
#include "core/async/SystemClock.h"
#include "core/async/SystemSleeper.h"
#include "state/AppCoordinator.h"
#include "state/ShellEffectHandler.h"
#include "state/Transitions.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// A paired, onboarded application at rest, with `rows` closed recordings still to upload.
AppState typicalState(std::int64_t rows) {
  AppState state;
  state.connection = ConnectionState::paired;
  state.permissions = PermissionsState::ready;
  state.microphonePermission = PermissionStatus::granted;
  state.applicationAudioPermission = PermissionStatus::granted;
  state.deploymentURL = "https://lumenwarden.example.com/";
  state.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  state.notificationAuthorization = NotificationAuthorizationState::authorized;
  // Ids count up from recording-100000, the id that the retry and upload benchmarks name: it is
  // the first row when there are 100 rows and is absent when there are 0.
  for (std::int64_t i = 0; i < rows; ++i) {
    BackgroundUploadWork row;
    row.recordingID = "recording-" + std::to_string(100000 + i);
    // Phases alternate, so 100 rows hold 50 of each, and row 0, the one the benchmarks name, is
    // uploadPending.
    row.phase = i % 2 == 0 ? BackgroundUploadWork::Phase::uploadPending
                           : BackgroundUploadWork::Phase::backupRetained;
    row.durationSeconds = 1800 + i;
    row.startedAt = WallDate{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}} + 1h * i;
    state.backgroundUploads.push_back(std::move(row));
  }
  return state;
}

// Fresh ids from a counter: the pure function alone. BM_FreshOperationId shows what the secure
// random source adds per id in the application.
TransitionContext benchContext() {
  // The count sits behind a shared pointer because the lambda's call operator is const; copies of
  // the lambda then continue one sequence instead of repeating ids.
  auto counter = std::make_shared<std::uint64_t>(0);
  return TransitionContext{ContinuousInstant{1000h}, WallDate{}, [counter] {
                             Uuid::Bytes bytes{};
                             std::uint64_t n = ++*counter;
                             // Writes the count big-endian into the last eight bytes and leaves
                             // the first eight zero: for 258 (0x102), bytes[15] is 2 and bytes[14]
                             // is 1.
                             for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
                             return Uuid(bytes);
                           }};
}

void BM_FreshOperationId(benchmark::State& bench) {
  SecureRandomSource random;
  for (auto _ : bench) benchmark::DoNotOptimize(random.uuid());
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_FreshOperationId)->Repetitions(5)->ReportAggregatesOnly(true);

// Times one transition per iteration and drops its result, so each input meets the same starting
// state and nothing builds up. Input selects the function at compile time: UserIntent takes the
// first branch, and `if constexpr` discards the call that does not fit the type. The inputs must
// not be empty, because their count is the divisor that picks the next one.
template <class Input>
void runTransitions(benchmark::State& bench, const std::vector<Input>& inputs) {
  const AppState state = typicalState(bench.range(0));
  const TransitionContext context = benchContext();
  std::size_t next = 0;
  for (auto _ : bench) {
    // Takes the inputs in turn. Two of them run as 0, 1, 0, 1, so the time reported per iteration
    // is an average over both.
    const Input& input = inputs[next++ % inputs.size()];
    if constexpr (std::is_same_v<Input, UserIntent>) {
      benchmark::DoNotOptimize(transitionOnUserIntent(state, input, context));
    } else {
      benchmark::DoNotOptimize(transitionOnServiceEvent(state, input, context));
    }
  }
  bench.SetItemsProcessed(bench.iterations());
}

// The starting state can hold at most one of these two delays, so at least every other iteration
// asks for a real change.
void BM_UserIntent_SetStopDelay(benchmark::State& bench) {
  runTransitions(bench, std::vector<UserIntent>{intent::SetStopDelay{RecordingStopDelay::tenSeconds},
                                                intent::SetStopDelay{RecordingStopDelay::tenMinutes}});
}
void BM_UserIntent_SelectCandidate(benchmark::State& bench) {
  runTransitions(bench, std::vector<UserIntent>{intent::SelectCandidate{{"microphone"}}});
}
void BM_UserIntent_RequestManualRecording(benchmark::State& bench) {
  runTransitions(bench, std::vector<UserIntent>{intent::RequestManualRecording{}});
}
// With 0 rows the id matches nothing, so the two figures compare a miss with a retry of row 0, not
// just two sizes of state.
void BM_UserIntent_RetryBackgroundUpload(benchmark::State& bench) {
  runTransitions(bench, std::vector<UserIntent>{intent::RetryBackgroundUpload{"recording-100000"}});
}

// Both events meet the resting state: the quiet one does not end the activity that the active one
// reported. Their instant is the 1000h of benchContext(), so no time lies between the report and
// the transition.
void BM_ServiceEvent_MicrophoneActivityChanged(benchmark::State& bench) {
  const ServiceEvent active = event::MicrophoneActivityChanged{
      microphone_activity::Active{{1, "Meeting app"}}, ContinuousInstant{1000h}};
  const ServiceEvent quiet =
      event::MicrophoneActivityChanged{microphone_activity::Inactive{}, ContinuousInstant{1000h}};
  runTransitions(bench, std::vector<ServiceEvent>{active, quiet});
}
// typicalState() already holds granted for both permissions, so this times a report that brings no
// news.
void BM_ServiceEvent_PermissionStatusChanged(benchmark::State& bench) {
  runTransitions(bench, std::vector<ServiceEvent>{event::PermissionStatusChanged{
                            PermissionStatus::granted, PermissionStatus::granted}});
}
// Another repeat of what typicalState() holds: the authorization is already authorized.
void BM_ServiceEvent_NotificationAuthorizationChanged(benchmark::State& bench) {
  runTransitions(bench, std::vector<ServiceEvent>{event::NotificationAuthorizationChanged{
                            NotificationAuthorizationState::authorized}});
}
// Names row 0, which is present again in each iteration because the state that a success returns
// is dropped.
void BM_ServiceEvent_UploadSucceededFor(benchmark::State& bench) {
  runTransitions(bench, std::vector<ServiceEvent>{event::UploadSucceededFor{"recording-100000"}});
}
// The id is drawn at random once, before timing starts, and typicalState() sets up no pairing
// attempt for it to match.
void BM_ServiceEvent_StaleAnswer(benchmark::State& bench) {
  runTransitions(bench, std::vector<ServiceEvent>{event::PairingDeadlineElapsed{SecureRandomSource().uuid()}});
}

// The floor under every transition: the copy of the state it returns.
void BM_AppStateCopy(benchmark::State& bench) {
  const AppState state = typicalState(bench.range(0));
  for (auto _ : bench) {
    AppState copy = state;
    benchmark::DoNotOptimize(copy);
  }
  bench.SetItemsProcessed(bench.iterations());
}

// Equality of a new state and the one it replaces.
void BM_AppStateEqual(benchmark::State& bench) {
  const AppState state = typicalState(bench.range(0));
  // The rows are equal on both sides, so a difference can come only from the stop delay set below.
  AppState next = state;
  next.recordingAutomationPreferences.stopDelay = RecordingStopDelay::tenMinutes;
  for (auto _ : bench) benchmark::DoNotOptimize(state == next);
  bench.SetItemsProcessed(bench.iterations());
}

// The coordinator's way: each result replaces the state the next input sees; every other input
// writes a row.
void BM_ChainedTransitions(benchmark::State& bench) {
  AppState state = typicalState(bench.range(0));
  const TransitionContext context = benchContext();
  const std::vector<UserIntent> inputs{
      intent::SetStopDelay{RecordingStopDelay::tenSeconds},
      intent::RetryBackgroundUpload{"recording-100000"},
      intent::SetStopDelay{RecordingStopDelay::tenMinutes},
  };
  const std::vector<ServiceEvent> answers{event::UploadFailedFor{"recording-100000"}};
  std::size_t next = 0;
  for (auto _ : bench) {
    // Four steps make a round: 0 sets ten seconds, 1 retries row 0, 2 sets ten minutes and 3
    // reports a failed upload of row 0. The 4 is the three intents plus the one answer, and `step
    // < 3` keeps inputs[step] in range, so both numbers must follow if either list changes. Only
    // the new state is kept from each result; no side work is carried out here.
    const std::size_t step = next++ % 4;
    state = step < 3 ? transitionOnUserIntent(state, inputs[step], context).state
                     : transitionOnServiceEvent(state, answers[0], context).state;
    benchmark::DoNotOptimize(state);
  }
  bench.SetItemsProcessed(bench.iterations());
}

// Each benchmark runs with 0 and with 100 as bench.range(0), five repetitions apiece. Only the
// aggregates over the repetitions are printed, and the median among them is the figure to hold
// against the goal. The macro ends without a semicolon because each use supplies it.
#define LW_TRANSITION_BENCHMARK(name) \
  BENCHMARK(name)->Arg(0)->Arg(100)->Repetitions(5)->ReportAggregatesOnly(true)
LW_TRANSITION_BENCHMARK(BM_AppStateCopy);
LW_TRANSITION_BENCHMARK(BM_AppStateEqual);
LW_TRANSITION_BENCHMARK(BM_ChainedTransitions);
LW_TRANSITION_BENCHMARK(BM_UserIntent_SetStopDelay);
LW_TRANSITION_BENCHMARK(BM_UserIntent_SelectCandidate);
LW_TRANSITION_BENCHMARK(BM_UserIntent_RequestManualRecording);
LW_TRANSITION_BENCHMARK(BM_UserIntent_RetryBackgroundUpload);
LW_TRANSITION_BENCHMARK(BM_ServiceEvent_MicrophoneActivityChanged);
LW_TRANSITION_BENCHMARK(BM_ServiceEvent_PermissionStatusChanged);
LW_TRANSITION_BENCHMARK(BM_ServiceEvent_NotificationAuthorizationChanged);
LW_TRANSITION_BENCHMARK(BM_ServiceEvent_UploadSucceededFor);
LW_TRANSITION_BENCHMARK(BM_ServiceEvent_StaleAnswer);

// Does nothing on terminate(), so a request to quit that reaches the shell handler leaves the
// benchmark process running.
class NoLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {}
};

// Serves as both stores of the coordinator, which is why one object is assigned to two services.
// Preferences stay in memory, so no disk time enters the figure, and onboarding reads as complete
// whatever is marked.
class MemoryStores final : public RecordingAutomationPreferencesStoring,
                           public OnboardingSchemaStoring {
 public:
  RecordingAutomationPreferences load() const override { return saved; }
  void save(const RecordingAutomationPreferences& preferences) override { saved = preferences; }
  bool isOnboardingComplete() const override { return true; }
  void markOnboardingComplete() override {}
  bool notificationAuthorizationDeferred() const override { return false; }
  void setNotificationAuthorizationDeferred(bool) override {}

  RecordingAutomationPreferences saved;
};

// send() end to end: transition, publication, side work (a preference save), the shell handler;
// answers it queues run between sends.
void BM_CoordinatorSend(benchmark::State& bench) {
  // The coordinator is declared after the context, clock, sleeper and random source because locals
  // are destroyed in reverse order: the services hold plain pointers and a reference to these, so
  // they must outlive it.
  asio::io_context context;
  SystemClock clock;
  SystemSleeper sleeper;
  auto stores = std::make_shared<MemoryStores>();
  AppCoordinatorServices services;
  services.mainExecutor = context.get_executor();
  services.effectHandler = std::make_shared<ShellEffectHandler>(std::make_shared<NoLifecycle>());
  services.recordingAutomationPreferencesStore = stores;
  services.onboardingSchemaStore = stores;
  services.microphoneStopSleeper = &sleeper;
  services.pairingAttemptSleeper = &sleeper;
  services.bootstrapSleeper = &sleeper;
  services.clock = &clock;
  SecureRandomSource random;
  // Unlike benchContext(), this draws ids from the secure source, so the figure includes that cost
  // wherever a transition asks for one.
  services.newUuid = [&random] { return random.uuid(); };
  services.transitions = pureAppTransitions();
  auto coordinator = AppCoordinator::make(typicalState(bench.range(0)), std::move(services));

  // The delays alternate across rounds too: ten seconds follows the previous round's ten minutes,
  // so no send repeats the delay last asked for.
  const std::vector<StateMachineInput> inputs{
      UserIntent{intent::SetStopDelay{RecordingStopDelay::tenSeconds}},
      UserIntent{intent::SetStopDelay{RecordingStopDelay::tenMinutes}},
      UserIntent{intent::SelectCandidate{{"microphone"}}},
      ServiceEvent{event::PermissionStatusChanged{PermissionStatus::granted,
                                                  PermissionStatus::granted}},
  };
  std::size_t next = 0;
  for (auto _ : bench) {
    coordinator->send(inputs[next++ % inputs.size()]);
    context.poll();
  }
  bench.SetItemsProcessed(bench.iterations());
  coordinator->terminate();
  context.poll();
}
BENCHMARK(BM_CoordinatorSend)->Arg(0)->Arg(100)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace lw
