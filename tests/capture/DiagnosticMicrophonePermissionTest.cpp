/*
 * Checks how callers of the microphone permission share a question put to the system. Each test
 * spawns callers on an io_context, runs it until nothing more is ready, and then lets a provider
 * answer or fail by hand. Callers that arrive while a question is open wait for the same answer;
 * once it has arrived, the next call asks anew. The context runs only inside runReady, so the
 * order of spawning, running and answering decides what each test sees.
 */
#include "capture/DiagnosticMicrophonePermission.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/async/Complete.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using Status = DiagnosticMicrophonePermissionStatus;

// Answers, or fails, only when the test says so.
class HeldProvider final : public DiagnosticMicrophonePermissionSystemProviding {
 public:
  // Each call gets a stream of its own and parks on it until answer or fail reaches its
  // continuation. The count goes up before the suspension, so a test can read it while the
  // question is still open.
  asio::awaitable<Status> request() override {
    ++asked;
    auto [answer, continuation] = AsyncStream<Status>::make();
    pending.push_back(continuation);
    // A yielded status resumes the call with a value; a stream finished without one gives an empty
    // optional, which becomes the exception below.
    std::optional<Status> status = co_await answer.next();
    if (!status) throw std::runtime_error("the permission service went away");
    co_return *status;
  }
  // Delivers to the requests waiting now and forgets them. The waiting coroutines take the status
  // when the context next runs, so tests call runReady afterwards.
  void answer(Status status) {
    for (const auto& continuation : pending) continuation.yield(status);
    pending.clear();
  }
  // Ends the waiting streams without a value, which makes each parked request throw.
  void fail() {
    for (const auto& continuation : pending) continuation.finish();
    pending.clear();
  }
  int asked = 0;
  // One entry for each request still waiting for its answer.
  std::vector<AsyncStream<Status>::Continuation> pending;
};

// Answers without suspending, as a system that knows the answer already does.
class ImmediateProvider final : public DiagnosticMicrophonePermissionSystemProviding {
 public:
  asio::awaitable<Status> request() override { co_return Status::authorized; }
};

// Both pointers are taken by value, so the coroutine frame keeps the permission and the result
// slot alive while it is suspended. The slot stays empty until an answer arrives, which lets a
// test tell waiting from answered.
asio::awaitable<void> ask(std::shared_ptr<SystemDiagnosticMicrophonePermission> permission,
                          std::shared_ptr<std::optional<Status>> into) {
  *into = co_await permission->request();
}

TEST(SystemDiagnosticMicrophonePermissionTest, AnAnswerGivenAtOnceReachesTheCaller) {
  asio::io_context context;
  auto permission =
      SystemDiagnosticMicrophonePermission::make(std::make_shared<ImmediateProvider>(), makeStrand(context.get_executor()));
  // The second round shows that a question which finished without suspending does not block the
  // next one.
  for (int call = 0; call < 2; ++call) {
    auto answer = std::make_shared<std::optional<Status>>();
    asio::co_spawn(context, ask(permission, answer), asio::detached);
    test::runReady(context);
    EXPECT_EQ(*answer, Status::authorized);
  }
}

TEST(SystemDiagnosticMicrophonePermissionTest, ConcurrentCallersShareOneQuestionAndALaterCallAsksAgain) {
  asio::io_context context;
  auto provider = std::make_shared<HeldProvider>();
  auto permission = SystemDiagnosticMicrophonePermission::make(provider, makeStrand(context.get_executor()));
  // Both rounds use the same permission object. The second gives a different status, so an answer
  // remembered from the first would be noticed.
  for (Status given : {Status::authorized, Status::denied}) {
    SCOPED_TRACE(toString(given));
    auto first = std::make_shared<std::optional<Status>>();
    auto second = std::make_shared<std::optional<Status>>();
    // The provider counts across rounds, so each round checks the increase and not the total.
    const int askedBefore = provider->asked;
    asio::co_spawn(context, ask(permission, first), asio::detached);
    asio::co_spawn(context, ask(permission, second), asio::detached);
    // Both callers must be waiting before the answer is given, or the second would not be joining
    // an open question.
    test::runReady(context);
    EXPECT_EQ(provider->asked, askedBefore + 1);
    EXPECT_FALSE(first->has_value());
    provider->answer(given);
    test::runReady(context);
    EXPECT_EQ(*first, given);
    EXPECT_EQ(*second, given);
  }
}

TEST(SystemDiagnosticMicrophonePermissionTest, ACancelledCallerLeavesTheQuestionToTheOthers) {
  asio::io_context context;
  auto provider = std::make_shared<HeldProvider>();
  auto permission = SystemDiagnosticMicrophonePermission::make(provider, makeStrand(context.get_executor()));
  asio::cancellation_signal cancel;
  auto cancelled = std::make_shared<std::optional<Status>>();
  auto waiting = std::make_shared<std::optional<Status>>();
  // Only this caller is bound to the signal. It is spawned first, so it is the one whose call
  // opens the question the other joins.
  asio::co_spawn(context, ask(permission, cancelled), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(context, ask(permission, waiting), asio::detached);
  test::runReady(context);
  // Coroutines started with co_spawn react to terminal cancellation by default; the next run lets
  // it take effect before the provider answers.
  cancel.emit(asio::cancellation_type::terminal);
  test::runReady(context);
  provider->answer(Status::authorized);
  test::runReady(context);
  // Still one question: the cancellation neither withdrew it nor caused a second one.
  EXPECT_EQ(provider->asked, 1);
  EXPECT_EQ(*waiting, Status::authorized);
}

// A provider that throws has no answer: every caller waiting for it hears unknown, nothing is
// left in flight, and the next call asks again.
TEST(SystemDiagnosticMicrophonePermissionTest, AProviderThatThrowsLeavesNoCallerWaiting) {
  asio::io_context context;
  auto provider = std::make_shared<HeldProvider>();
  auto permission = SystemDiagnosticMicrophonePermission::make(provider, makeStrand(context.get_executor()));
  auto first = std::make_shared<std::optional<Status>>();
  auto second = std::make_shared<std::optional<Status>>();
  asio::co_spawn(context, ask(permission, first), asio::detached);
  asio::co_spawn(context, ask(permission, second), asio::detached);
  test::runReady(context);
  // One failure ends the single shared request, and both callers must be released by it.
  provider->fail();
  test::runReady(context);
  EXPECT_EQ(*first, Status::unknown);
  EXPECT_EQ(*second, Status::unknown);

  auto later = std::make_shared<std::optional<Status>>();
  asio::co_spawn(context, ask(permission, later), asio::detached);
  test::runReady(context);
  provider->answer(Status::authorized);
  test::runReady(context);
  // One question for the failed pair and one for the later caller, so the failure left no open
  // question to join.
  EXPECT_EQ(provider->asked, 2);
  EXPECT_EQ(*later, Status::authorized);
}

}  // namespace
}  // namespace lw
