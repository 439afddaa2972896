// The capture stack of each recording over a real spool, synthetic sources on virtual time and a
// stand-in audio coder: the owner's preparation with it, what two recordings share, and one
// recording from its assembly to its hand-over.

#include "recording/SystemProductionAdHocCaptureAssembler.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/CaptureEffectHandler.h"
#include "core/async/ActorCall.h"
#include "recording/RecordingFakes.h"
#include "recording/SyntheticCaptureComposition.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;
using Reason = LocalRecordingRuntimeUnavailableReason;


// The assembler's builder, with a hook that runs once the session is built and a note of it.
class ObservedBuilder final : public ProductionCaptureSessionBuilding {
 public:
  ObservedBuilder(std::shared_ptr<ProductionCaptureSessionBuilding> inner, std::function<void()> afterBuild)
      : inner_(std::move(inner)), afterBuild_(std::move(afterBuild)) {}
  asio::awaitable<std::shared_ptr<CaptureSessionManaging>> makeSession(ProductionRecordingContext context) override {
    std::shared_ptr<CaptureSessionManaging> session = co_await inner_->makeSession(std::move(context));
    built = session;
    if (afterBuild_) afterBuild_();
    co_return session;
  }
  std::weak_ptr<CaptureSessionManaging> built;

 private:
  std::shared_ptr<ProductionCaptureSessionBuilding> inner_;
  std::function<void()> afterBuild_;
};

struct AssemblyPreparation {
  bool done = false;
  bool accepted = false;
};

asio::awaitable<void> assemblyRunPreparation(asio::awaitable<bool> preparation,
                                             std::shared_ptr<AssemblyPreparation> into) {
  into->accepted = co_await std::move(preparation);
  into->done = true;
}

class RecordingCaptureAssemblyTest : public SpoolStoreTest {
 public:
  std::shared_ptr<SystemProductionAdHocCaptureAssembler> makeAssembler() {
    return std::make_shared<SystemProductionAdHocCaptureAssembler>(
        syntheticCaptureComposition(context, clock, sources, coder));
  }

  // Starts the preparation and runs what is ready.
  std::shared_ptr<AssemblyPreparation> begin(asio::awaitable<bool> preparation) {
    auto state = std::make_shared<AssemblyPreparation>();
    asio::co_spawn(context, assemblyRunPreparation(std::move(preparation), state), asio::detached);
    runReady(context);
    return state;
  }
  RecordingPreparationRejection noteReasons() {
    return [this](Reason reason) { reasons.emplace_back(toString(reason)); };
  }
  // The owner takes the stack for `id` with `afterBuild` run once its session is built.
  std::shared_ptr<AssemblyPreparation> prepare(const std::string& id, std::function<void()> afterBuild = nullptr) {
    RecordingCaptureStack stack = assembleRecordingCaptureStack(*assembler, sharedSpool, kProductionCaptureCodec);
    builder = std::make_shared<ObservedBuilder>(stack.sessionBuilder, std::move(afterBuild));
    return begin(owner->prepareRecording(ProductionRecordingContext{id}, builder, stack.manifestCloser, noteReasons()));
  }
  ServiceEventSender send() {
    return [this](ServiceEvent e) { events.push_back(std::move(e)); };
  }
  const CaptureEffectHandler& captureOfActive() const {
    return dynamic_cast<const CaptureEffectHandler&>(*owner->active()->capture);
  }

  asio::io_context context;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SyntheticCaptureSourceFactory> sources = std::make_shared<SyntheticCaptureSourceFactory>(
      SyntheticAudioSignal::tone(440, 0.5F), SyntheticAudioSignal::tone(1'000, 0.5F), context.get_executor(), *clock,
      *clock);
  std::shared_ptr<FakeM4AAudioCoding> coder = std::make_shared<FakeM4AAudioCoding>();
  std::shared_ptr<EncryptedSpool> sharedSpool = makeSpool();
  std::shared_ptr<SystemProductionAdHocCaptureAssembler> assembler = makeAssembler();
  std::shared_ptr<FakeTransfer> transfer = std::make_shared<FakeTransfer>();
  std::shared_ptr<ProductionRecordingEffectHandler> owner = ProductionRecordingEffectHandler::make(
      context.get_executor(), transfer, makeShell(), std::make_shared<NoLifecycle>());
  std::shared_ptr<ObservedBuilder> builder;
  // A preparation the test holds in flight.
  std::shared_ptr<FakeSessionBuilder> held;
  std::vector<std::string> reasons;
  std::vector<ServiceEvent> events;
};

TEST_F(RecordingCaptureAssemblyTest, PreparingARecording) {
  struct Row {
    std::string name;
    // What the owner holds before: nothing, an active recording or a preparation in flight.
    std::function<void(RecordingCaptureAssemblyTest&)> before;
    // Runs between the preparation's two yields.
    std::function<void(RecordingCaptureAssemblyTest&)> betweenYields;
    bool accepted;
    std::vector<std::string> reasons;
    std::int64_t generationAdvance;
    std::int64_t legacyAdvance;
    // The recording active afterwards, if any; it is always in phase ready.
    std::optional<std::string> active;
    bool preparingAfter;
  };
  const std::vector<Row> rows{
      {"accepted", [](auto&) {}, nullptr, true, {}, 1, 1, "rec-new", false},
      {"refused while a recording is active",
       [](auto& t) { ASSERT_TRUE(t.prepare("rec-active")->accepted); }, nullptr, false,
       {"recording_owner_active"}, 0, 0, "rec-active", false},
      {"refused while another preparation is in flight",
       [](auto& t) {
         t.held = std::make_shared<FakeSessionBuilder>(std::make_shared<FakeCaptureSession>());
         t.held->hold = true;
         ASSERT_FALSE(t.begin(t.owner->prepareRecording(ProductionRecordingContext{"rec-pending"}, t.held,
                                                        std::make_shared<FakeCloser>(t.context.get_executor()),
                                                        nullptr))
                          ->done);
       },
       nullptr, false, {"recording_owner_preparing"}, 0, 0, std::nullopt, true},
      {"superseded when abandoned between its yields", [](auto&) {},
       [](auto& t) { t.owner->abandonRecording(); }, false, {"recording_activation_superseded"}, 2, 1, std::nullopt,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owner = ProductionRecordingEffectHandler::make(context.get_executor(), transfer, makeShell(),
                                                   std::make_shared<NoLifecycle>());
    row.before(*this);
    reasons.clear();
    const std::int64_t generation = owner->generation();
    const std::int64_t legacy = owner->legacyTransferGeneration();

    std::function<void()> hook;
    if (row.betweenYields) hook = [this, &row] { row.betweenYields(*this); };
    auto preparation = prepare("rec-new", hook);
    ASSERT_TRUE(preparation->done);
    EXPECT_EQ(preparation->accepted, row.accepted);
    EXPECT_EQ(reasons, row.reasons) << "told once, and only on refusal";
    EXPECT_EQ(owner->generation(), generation + row.generationAdvance);
    EXPECT_EQ(owner->legacyTransferGeneration(), legacy + row.legacyAdvance);
    EXPECT_EQ(owner->isPreparing(), row.preparingAfter);
    ASSERT_EQ(owner->active().has_value(), row.active.has_value());
    if (row.active) {
      EXPECT_EQ(owner->active()->context.clientRecordingID, *row.active);
      EXPECT_EQ(owner->active()->phase, LifecyclePhase::ready);
    }
    if (row.accepted) {
      EXPECT_EQ(owner->active()->generation, owner->generation());
      EXPECT_EQ(captureOfActive().captureSession(), builder->built.lock());
    } else {
      EXPECT_TRUE(builder->built.expired()) << "a session built for a refused preparation is dropped unstarted";
    }
    if (held) {
      for (const auto& gate : held->gates) gate->open();
      runReady(context);
      held.reset();
    }
  }
}

TEST_F(RecordingCaptureAssemblyTest, TheClosersUploadConcurrencyIsKeptWithinOneToThree) {
  sharedSpool->createRecording(openManifest());
  sharedSpool->closeManifest(kRecordingID, "2026-03-01T09:15:00Z", RecordingStartTimeZone{"UTC", 0},
                             "2026-03-01T09:20:00Z", {}, {});
  const std::vector<std::pair<std::int64_t, int>> rows{{0, 1}, {1, 1}, {2, 2}, {5, 3}};
  for (const auto& [requested, kept] : rows) {
    SCOPED_TRACE(requested);
    auto facts = std::make_shared<ProductionCaptureFinalFactsStore>();
    std::shared_ptr<ProductionManifestClosing> closer = assembler->makeManifestCloser(sharedSpool, facts, requested);
    EXPECT_EQ(complete(context, callActor(closer->strand(), closer->close(std::string(kRecordingID)))),
              DurableManifestCloseOutcome{manifest_close::Closed{kept}});
  }
}

TEST_F(RecordingCaptureAssemblyTest, TwoRecordingsShareTheSpoolAndTheCodecAndNothingElse) {
  struct Assembled {
    RecordingCaptureStack stack;
    std::shared_ptr<CaptureSessionManaging> session;
    std::shared_ptr<AppEffectHandling> shell;
  };
  const auto assembleAndPrepare = [this](const std::string& id) {
    Assembled assembled{assembleRecordingCaptureStack(*assembler, sharedSpool, kProductionCaptureCodec), nullptr, nullptr};
    EXPECT_TRUE(complete(context, owner->prepareRecording(ProductionRecordingContext{id},
                                                          assembled.stack.sessionBuilder,
                                                          assembled.stack.manifestCloser, nullptr)));
    EXPECT_EQ(owner->active()->closer, assembled.stack.manifestCloser);
    assembled.session = captureOfActive().captureSession();
    assembled.shell = captureOfActive().fallback();
    owner->cancelRecording();
    return assembled;
  };
  const Assembled first = assembleAndPrepare("rec-first");
  const Assembled second = assembleAndPrepare("rec-second");

  using Builder = SystemProductionCaptureSessionBuilder;
  const auto& one = dynamic_cast<const Builder&>(*first.stack.sessionBuilder).dependencies();
  const auto& two = dynamic_cast<const Builder&>(*second.stack.sessionBuilder).dependencies();
  EXPECT_EQ(one.spool, sharedSpool);
  EXPECT_EQ(two.spool, sharedSpool);
  EXPECT_EQ(one.codec, kProductionCaptureCodec);
  EXPECT_EQ(two.codec, kProductionCaptureCodec);
  EXPECT_EQ(one.composition.sourceFactory, two.composition.sourceFactory) << "the assembler's own factories";
  EXPECT_EQ(one.composition.routeMonitorFactory, two.composition.routeMonitorFactory);
  EXPECT_EQ(one.finalFactsSink, first.stack.finalFacts) << "the session writes where the closer reads";
  EXPECT_EQ(two.finalFactsSink, second.stack.finalFacts);

  EXPECT_NE(first.stack.finalFacts, second.stack.finalFacts);
  EXPECT_NE(first.stack.sessionBuilder, second.stack.sessionBuilder);
  EXPECT_NE(first.stack.manifestCloser, second.stack.manifestCloser);
  EXPECT_NE(first.session, second.session);
  EXPECT_NE(first.shell, second.shell);
}

// The stack's facts store links the capture's teardown to the close: a recording assembled here
// records, closes and is handed over with one concurrent upload.
TEST_F(RecordingCaptureAssemblyTest, AnAssembledRecordingClosesAndIsHandedOverWithOneUpload) {
  const std::string id = "rec-0005-assembled";
  sharedSpool->createRecording(openManifest(id));
  ASSERT_TRUE(complete(context, prepareAssembledRecording(owner, assembler, sharedSpool, kProductionCaptureCodec,
                                                          ProductionRecordingContext{id}, noteReasons())));
  owner->handle(effect::BeginRecording{RecordingCandidate{"system-mix"}}, send());
  runReady(context);
  for (int step = 0; step < 500; ++step) {
    clock->advance(10ms);
    runReady(context);
  }
  owner->handle(effect::StopRecording{}, send());
  for (int turn = 0; turn < 1'000 && owner->active(); ++turn) runReady(context);
  ASSERT_FALSE(owner->active());

  EXPECT_EQ(events, (std::vector<ServiceEvent>{event::SystemAudioCaptureStarted{}, event::RecordingStarted{},
                                               event::ClosedRecordingReadyForUpload{id}}));
  EXPECT_EQ(transfer->configured, (std::vector<std::pair<std::string, std::int64_t>>{{id, 1}}));
  EXPECT_TRUE(sharedSpool->loadManifest(id).endedAt.has_value());
  EXPECT_TRUE(reasons.empty());
}

}  // namespace
}  // namespace lw::test
