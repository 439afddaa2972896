// The in-app sign-in's rules with a fake sheet: one active authorization, the sheet's answers
// judged on the core queue, the deadline, cancellation by the session and by the caller.

#include "connection/IsolatedWebAuthenticationSession.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/SystemWebAuthenticationSession.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using Code = DesktopCompanionClientError::Code;
using Diagnostic = PairingCallbackDiagnostic;

// The session is driven by a fake sheet that keeps its completions, a manual clock for the
// deadline and a recorder for the diagnostics. authorize() starts a sign-in and runs the context
// until nothing is ready, after which a test lets the sheet answer, moves the clock or cancels.
// Results arrive only when the context runs again. The checks cover the caller's outcome, the
// number of dismissals and the recorded events, since an ended sign-in must also take its sheet
// down.
constexpr const char* kURL = "https://lumen.example.com/desktop/authorize?session=pairing_0001";

class FakeSheet final : public IsolatedAuthenticationPresenting {
 public:
  // Keeps the completion instead of calling it, so a test decides when the sheet answers and can
  // even answer for one that was replaced. The URL is recorded also when the sheet refuses to
  // open.
  bool start(const std::string& url, const std::string&, Completion completion) override {
    shown.push_back(url);
    completions.push_back(std::move(completion));
    return opens;
  }
  void cancel() override { ++dismissals; }
  // The sheet's answer for the latest start.
  void answer(IsolatedAuthenticationResult result) { completions.back()(std::move(result)); }

  std::vector<std::string> shown;
  std::vector<Completion> completions;
  bool opens = true;
  int dismissals = 0;
};

class RecordingDiagnostics final : public PairingCallbackDiagnosticsRecording {
 public:
  void record(Diagnostic diagnostic) override { events.push_back(diagnostic); }
  std::vector<Diagnostic> events;
};

std::string callback(const std::string& state) {
  return "lumenwarden-companion://oauth/callback?state=" + state + "&code=code-1";
}

class IsolatedWebAuthenticationSessionTest : public ::testing::Test {
 protected:
  // "accepted:<url>", the error's spelling, "cancelled" or "pending".
  struct Authorization {
    // Shared with the completion handler, which may run after this struct was copied or has gone.
    std::shared_ptr<std::optional<std::string>> outcome = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<asio::cancellation_signal> caller = std::make_shared<asio::cancellation_signal>();
    std::string value() const { return outcome->value_or("pending"); }
  };

  // Ends a sign-in still open, moves the clock past deadlines still waited for, and runs the
  // context so that the coroutines finish while the members they use exist.
  void TearDown() override {
    session_->cancel();
    clock_->advance(std::chrono::hours(1));
    runReady(context_);
  }

  // Without an expiry the sign-in has ten minutes on the manual clock. On return it is either
  // waiting for the sheet or has already ended.
  Authorization authorize(std::optional<WallDate> expiresAt = std::nullopt) {
    Authorization a;
    // A caller's signal outlives its operation.
    callers_.push_back(a.caller);
    asio::co_spawn(context_,
                   session_->authorize(kURL, "lumenwarden-companion", "state-1",
                                       expiresAt.value_or(clock_->wallNow() + std::chrono::minutes(10))),
                   asio::bind_cancellation_slot(
                       a.caller->slot(), [outcome = a.outcome](std::exception_ptr error, std::string url) {
                         // No exception means the session accepted the callback and returned its
                         // URL.
                         if (!error) {
                           *outcome = "accepted:" + url;
                           return;
                         }
                         // A client error is noted by its spelling, anything else as "cancelled".
                         // A test expecting "callback_cancelled" thus also checks that the session
                         // raised its own error.
                         try {
                           std::rethrow_exception(error);
                         } catch (const DesktopCompanionClientError& clientError) {
                           *outcome = std::string(toString(clientError.code()));
                         } catch (...) {
                           *outcome = "cancelled";
                         }
                       }));
    runReady(context_);
    return a;
  }

  // Declared before the context and so destroyed after it, which keeps each signal alive for any
  // handler the context still holds.
  std::vector<std::shared_ptr<asio::cancellation_signal>> callers_;
  asio::io_context context_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeSheet> sheet_ = std::make_shared<FakeSheet>();
  std::shared_ptr<RecordingDiagnostics> diagnostics_ = std::make_shared<RecordingDiagnostics>();
  // The deadline waiter takes the same manual clock in both places, so advancing it moves the
  // current date and the waiting together.
  std::shared_ptr<IsolatedWebAuthenticationSession> session_ = std::make_shared<IsolatedWebAuthenticationSession>(
      context_.get_executor(), sheet_, std::make_shared<SystemAuthorizationDeadlineWaiter>(clock_, clock_),
      diagnostics_, clock_);
};

TEST_F(IsolatedWebAuthenticationSessionTest, EachAnswerOfTheSheetEndsTheAuthorizationAsItShould) {
  struct Case {
    const char* name;
    // The sheet's answer in two fields: g++ 12 at -O3 reports a table of the aggregate itself as
    // maybe uninitialized.
    std::string url;
    std::optional<Code> failure;
    std::string expected;
    std::vector<Diagnostic> events;
  };
  // When the sheet returns no URL, the caller sees the sheet's own code while the diagnostics
  // record a rejected route. A URL with a foreign state has an error and an event of its own.
  const std::vector<Case> cases = {
      {"signed in", callback("state-1"), std::nullopt, "accepted:" + callback("state-1"),
       {Diagnostic::authorizationCallbackAccepted}},
      {"another state", callback("state-2"), std::nullopt, "callback_state_mismatch",
       {Diagnostic::authorizationCallbackRejectedState}},
      {"user closed the sheet", "", Code::callbackCancelled, "callback_cancelled",
       {Diagnostic::authorizationCallbackRejectedRoute}},
      {"sheet failed", "", Code::unavailable, "unavailable", {Diagnostic::authorizationCallbackRejectedRoute}},
      {"neither URL nor error", "", Code::callbackMalformed, "callback_malformed",
       {Diagnostic::authorizationCallbackRejectedRoute}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics_->events.clear();
    // The fake counts over all rounds, so each round compares with the count before it.
    const int dismissals = sheet_->dismissals;
    Authorization a = authorize();
    ASSERT_EQ(sheet_->shown.back(), kURL);
    EXPECT_EQ(a.value(), "pending");
    sheet_->answer(IsolatedAuthenticationResult{c.url, c.failure});
    // Judged on the core queue, not in the sheet's call.
    EXPECT_EQ(a.value(), "pending");
    runReady(context_);
    EXPECT_EQ(a.value(), c.expected);
    EXPECT_EQ(diagnostics_->events, c.events);
    // One dismissal for each ending, even where the user had closed the sheet already.
    EXPECT_EQ(sheet_->dismissals, dismissals + 1);
    EXPECT_FALSE(session_->isAuthorizing());
  }
}

TEST_F(IsolatedWebAuthenticationSessionTest, ANewerAuthorizationEndsTheFirstAndItsSheet) {
  Authorization first = authorize();
  Authorization second = authorize();
  // The second authorize() also ran the context, so the first caller has its result by now.
  EXPECT_EQ(first.value(), "callback_cancelled");
  EXPECT_EQ(second.value(), "pending");
  EXPECT_EQ(sheet_->shown.size(), 2u);
  EXPECT_EQ(sheet_->dismissals, 1);
  // The first sheet's late answer changes nothing.
  sheet_->completions.front()({callback("state-1"), std::nullopt});
  runReady(context_);
  EXPECT_EQ(second.value(), "pending");
  // Neither the replacement nor the late answer counts as a callback, so nothing is recorded.
  EXPECT_TRUE(diagnostics_->events.empty());
}

TEST_F(IsolatedWebAuthenticationSessionTest, AnExpiredOrUnshownSignInEndsAtOnce) {
  // An expiry equal to the present moment already counts as expired, and the sheet is not opened
  // for it.
  Authorization expired = authorize(clock_->wallNow());
  EXPECT_EQ(expired.value(), "pairing_expired");
  EXPECT_TRUE(sheet_->shown.empty());

  sheet_->opens = false;
  Authorization unshown = authorize();
  EXPECT_EQ(unshown.value(), "unavailable");
  EXPECT_TRUE(diagnostics_->events.empty());
  EXPECT_FALSE(session_->isAuthorizing());

  sheet_->opens = true;
  Authorization late = authorize();
  // Exactly the default lifetime, so the deadline fires at its limit and not only after it.
  clock_->advance(std::chrono::minutes(10));
  runReady(context_);
  EXPECT_EQ(late.value(), "pairing_expired");
  // The count covers the whole test: two dismissals over three sign-ins.
  EXPECT_EQ(sheet_->dismissals, 2);
}

TEST_F(IsolatedWebAuthenticationSessionTest, CallbacksFromOutsideAreNeverTaken) {
  Authorization a = authorize();
  // The state matches the running sign-in, yet the callback is refused because only the sheet may
  // deliver one. The sign-in goes on undisturbed.
  EXPECT_EQ(session_->handleCallback(callback("state-1")), WebAuthenticationCallbackDisposition::noActivePairing);
  EXPECT_EQ(diagnostics_->events, std::vector<Diagnostic>{Diagnostic::lifecycleCallbackRejectedNoActivePairing});
  EXPECT_TRUE(session_->isAuthorizing());
  EXPECT_EQ(a.value(), "pending");
}

TEST_F(IsolatedWebAuthenticationSessionTest, CancellingTheSessionOrTheCallerEndsTheSignIn) {
  Authorization cancelled = authorize();
  session_->cancel();
  runReady(context_);
  EXPECT_EQ(cancelled.value(), "callback_cancelled");
  // The sheet's answer after cancel records nothing.
  sheet_->answer({callback("state-1"), std::nullopt});
  runReady(context_);
  EXPECT_TRUE(diagnostics_->events.empty());

  Authorization abandoned = authorize();
  // Cancels the waiting coroutine from the caller's side, without a call to the session.
  abandoned.caller->emit(asio::cancellation_type::terminal);
  runReady(context_);
  // The caller's cancellation ends in the same error as cancel() on the session, not as a bare
  // cancellation.
  EXPECT_EQ(abandoned.value(), "callback_cancelled");
  // One for each of the two sign-ins; the late answer in between added none.
  EXPECT_EQ(sheet_->dismissals, 2);
  EXPECT_FALSE(session_->isAuthorizing());
}

}  // namespace
}  // namespace lw::test
