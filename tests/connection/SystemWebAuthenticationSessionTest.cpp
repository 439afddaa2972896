// The browser sign-in's rules with a fake desktop: registration of the callback scheme, the one
// active authorization, the judging of callbacks, the deadline and cancellation.

#include "connection/SystemWebAuthenticationSession.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"
#include "connection/DesktopCompanionClientError.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using Disposition = WebAuthenticationCallbackDisposition;
using Diagnostic = PairingCallbackDiagnostic;

// The handler the session expects for its callback scheme. Tests put it into the fake registry to
// skip the claim, or another path to force one.
const std::filesystem::path kApplication = "/home/user/.local/share/applications/com.lumenwarden.companion.desktop";
constexpr const char* kSystemURL = "https://lumen.example.com/desktop/authorize?session=pairing_0001";

class FakeLauncher final : public DefaultBrowserLaunching {
 public:
  asio::awaitable<bool> open(std::string url) override {
    // Recorded before the answer is given, so an address counts as opened even when accepts is
    // false.
    opened.push_back(std::move(url));
    co_return accepts;
  }
  std::vector<std::string> opened;
  bool accepts = true;
};

class FakeRegistry final : public CustomSchemeApplicationRegistry {
 public:
  explicit FakeRegistry(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<std::optional<std::filesystem::path>> defaultApplicationURL(std::string) override {
    // A desktop that answers slowly: the answer comes once the test advances time.
    if (slow) co_await clock_->sleep(std::chrono::seconds(1));
    // Read after the optional sleep, so a slow answer reports the handler as it stands when time
    // has advanced.
    co_return handler;
  }
  asio::awaitable<void> setDefaultApplication(std::filesystem::path application, std::string) override {
    // Counted before the refusal, so a refused request shows up in the count too.
    ++changeRequests;
    if (refuses) throw std::runtime_error("refused");
    // Stored so that the next query finds the application registered, as it would on a real
    // desktop.
    handler = application;
    // Without this statement the body would hold no coroutine keyword and would not be a coroutine
    // at all.
    co_return;
  }

  std::optional<std::filesystem::path> handler;
  int changeRequests = 0;
  bool refuses = false;
  bool slow = false;

 private:
  std::shared_ptr<ManualClock> clock_;
};

class SystemRecordingDiagnostics final : public PairingCallbackDiagnosticsRecording {
 public:
  // Keeps the order of arrival, because tests compare the whole sequence.
  void record(Diagnostic diagnostic) override { events.push_back(diagnostic); }
  std::vector<Diagnostic> events;
};

class SystemWebAuthenticationSessionTest : public ::testing::Test {
 protected:
  // "accepted:<url>" or the error's spelling, once the authorization has ended.
  class Authorization {
   public:
    // The result lives behind a shared pointer because the completion handler can run after this
    // object is gone: a test may end with an authorization pending, and TearDown then finishes it.
    Authorization(asio::io_context& context, std::shared_ptr<SystemWebAuthenticationSession> session, std::string url,
                  std::string state, WallDate expiresAt)
        : outcome_(std::make_shared<std::optional<std::string>>()) {
      // The handler holds its own copy of the pointer rather than this object. It runs when the
      // context is driven, so an outcome changes only after a runReady.
      asio::co_spawn(context, session->authorize(std::move(url), "lumenwarden-companion", std::move(state), expiresAt),
                     [outcome = outcome_](std::exception_ptr error, std::string url) {
                       // A null exception pointer means that the coroutine returned normally with
                       // the callback's address.
                       if (!error) {
                         *outcome = "accepted:" + url;
                         return;
                       }
                       // Rethrowing is the way to learn the type inside an exception pointer. Both
                       // catches together keep an exception from escaping into whoever runs the
                       // context.
                       try {
                         std::rethrow_exception(error);
                       } catch (const DesktopCompanionClientError& clientError) {
                         *outcome = std::string(toString(clientError.code()));
                       } catch (...) {
                         *outcome = "other";
                       }
                     });
    }
    // No stored value means that the handler has not run yet.
    std::string outcome() const { return outcome_->value_or("pending"); }

   private:
    std::shared_ptr<std::optional<std::string>> outcome_;
  };

  // What is still waiting ends, so that no task outlives the test.
  void TearDown() override {
    // Cancelling comes first; running the context afterwards lets the waiting coroutine resume and
    // report while the fixture's members still exist.
    session_->cancel();
    runReady(context_);
  }

  // Starts an authorization and drives it as far as it gets without outside help. With a fast
  // registry and an accepted address, that is the wait for a callback, with the browser already
  // asked.
  std::unique_ptr<Authorization> authorize(std::string state = "state-1", std::string url = kSystemURL,
                                           std::optional<WallDate> expiresAt = std::nullopt) {
    // The default deadline is reckoned from the manual clock, ten minutes ahead, so it cannot pass
    // unless a test advances that far.
    auto authorization = std::make_unique<Authorization>(context_, session_, std::move(url), std::move(state),
                                                         expiresAt.value_or(clock_->wallNow() + std::chrono::minutes(10)));
    runReady(context_);
    return authorization;
  }

  // The scheme must equal the one handed to authorize above. State and code are inserted without
  // escaping, so pass plain characters.
  static std::string callback(const std::string& state, const std::string& code = "code-1") {
    return "lumenwarden-companion://oauth/callback?state=" + state + "&code=" + code;
  }

  // Members are built in this order and destroyed in reverse. The context comes first because the
  // session takes its executor, and the clock precedes the registry that is built from it.
  asio::io_context context_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>(clock_);
  std::shared_ptr<SystemRecordingDiagnostics> diagnostics_ = std::make_shared<SystemRecordingDiagnostics>();
  // The same manual clock fills both arguments of the deadline waiter, so one advance moves the
  // wall time and the sleeping together.
  std::shared_ptr<SystemWebAuthenticationSession> session_ = std::make_shared<SystemWebAuthenticationSession>(
      context_.get_executor(), launcher_, registry_, std::make_shared<SystemAuthorizationDeadlineWaiter>(clock_, clock_),
      diagnostics_, kApplication);
};

TEST_F(SystemWebAuthenticationSessionTest, TheSchemeIsClaimedOnlyWhenAnotherApplicationHoldsIt) {
  registry_->handler = "/usr/share/applications/other.desktop";
  auto first = authorize();
  EXPECT_EQ(registry_->changeRequests, 1);
  EXPECT_EQ(launcher_->opened, std::vector<std::string>{kSystemURL});

  // Now the handler already: no further change request.
  auto second = authorize("state-2");
  // Starting the second authorization is what ended the first; nobody called cancel.
  EXPECT_EQ(first->outcome(), "callback_cancelled");
  EXPECT_EQ(registry_->changeRequests, 1);
  EXPECT_EQ(launcher_->opened.size(), 2u);
  EXPECT_EQ(second->outcome(), "pending");
}

TEST_F(SystemWebAuthenticationSessionTest, ARefusedRegistrationEndsTheEarlierAuthorizationAndOpensNothing) {
  registry_->handler = kApplication;
  auto earlier = authorize();
  // Giving the scheme to another application after the first authorization forces a claim on the
  // second, and that claim is then refused.
  registry_->handler = "/usr/share/applications/other.desktop";
  registry_->refuses = true;
  auto refused = authorize("state-2");
  EXPECT_EQ(earlier->outcome(), "callback_cancelled");
  EXPECT_EQ(refused->outcome(), "callback_registration_failed");
  // The one opening belongs to the earlier authorization. The refused one fails before it reaches
  // the browser.
  EXPECT_EQ(launcher_->opened.size(), 1u);
  EXPECT_FALSE(session_->isAuthorizing());
}

TEST_F(SystemWebAuthenticationSessionTest, ACancelWhileTheRegistrationIsPendingOpensNoBrowser) {
  registry_->handler = kApplication;
  // Holds the authorization inside the registry query, so that the cancel arrives before the
  // browser step.
  registry_->slow = true;
  auto authorization = authorize();
  EXPECT_EQ(authorization->outcome(), "pending");
  session_->cancel();
  // Releases the registry's late answer. Without this step, a session that went on to open the
  // browser after a cancel would go unnoticed.
  clock_->advance(std::chrono::seconds(1));
  runReady(context_);
  EXPECT_EQ(authorization->outcome(), "callback_cancelled");
  EXPECT_TRUE(launcher_->opened.empty());
  EXPECT_FALSE(session_->isAuthorizing());
}

TEST_F(SystemWebAuthenticationSessionTest, AnAddressThatIsNotAWebAddressOfAHostIsNeverOpened) {
  registry_->handler = kApplication;
  // In turn: a local file, a web address carrying user information, a scheme that is not for the
  // web, and a web address containing a space.
  for (const std::string url : {"file:///etc/passwd", "https://user@lumen.example.com/", "smb://host/share",
                                "https://lumen.example.com/a b"}) {
    auto refused = authorize("state-1", url);
    EXPECT_EQ(refused->outcome(), "malformed_response") << url;
  }
  EXPECT_TRUE(launcher_->opened.empty());
}

TEST_F(SystemWebAuthenticationSessionTest, CallbacksAreJudgedAgainstTheActiveAuthorization) {
  registry_->handler = kApplication;
  // Idle, nothing accepted yet.
  EXPECT_EQ(session_->handleCallback(callback("state-1")), Disposition::noActivePairing);

  auto first = authorize("state-1");
  // The verdict comes back at once, but the waiting coroutine resumes only when the context runs,
  // so the outcome is read after runReady.
  EXPECT_EQ(session_->handleCallback(callback("state-1")), Disposition::accepted);
  runReady(context_);
  EXPECT_EQ(first->outcome(), "accepted:" + callback("state-1"));
  // The browser or the desktop delivers it again.
  EXPECT_EQ(session_->handleCallback(callback("state-1")), Disposition::duplicateIgnored);

  // A new authorization forgets it: the old callback's state no longer matches.
  auto second = authorize("state-2");
  // A wrong state is not merely ignored: it ends the active authorization, as the outcome below
  // shows.
  EXPECT_EQ(session_->handleCallback(callback("state-1")), Disposition::rejectedState);
  runReady(context_);
  EXPECT_EQ(second->outcome(), "callback_state_mismatch");

  struct Case {
    std::string url;
    Disposition disposition;
    std::string outcome;
  };
  // Both addresses carry the right state, so the state check is not what rejects them. They share
  // a disposition but differ in outcome: a wrong path is malformed, an error parameter is a
  // denial.
  for (const Case& c : {Case{"lumenwarden-companion://oauth/other?state=state-3&code=c", Disposition::rejectedRoute,
                             "callback_malformed"},
                        Case{"lumenwarden-companion://oauth/callback?state=state-3&error=access_denied",
                             Disposition::rejectedRoute, "callback_denied"}}) {
    // Started anew for each case, because a rejected callback ends the authorization it was judged
    // against.
    auto authorization = authorize("state-3");
    EXPECT_EQ(session_->handleCallback(c.url), c.disposition) << c.url;
    runReady(context_);
    EXPECT_EQ(authorization->outcome(), c.outcome) << c.url;
  }
  // One event for each of the six handleCallback calls, in call order. Starting an authorization
  // adds none.
  EXPECT_EQ(diagnostics_->events,
            (std::vector<Diagnostic>{Diagnostic::lifecycleCallbackRejectedNoActivePairing,
                                     Diagnostic::authorizationCallbackAccepted,
                                     Diagnostic::lifecycleCallbackDuplicateIgnored,
                                     Diagnostic::authorizationCallbackRejectedState,
                                     Diagnostic::authorizationCallbackRejectedRoute,
                                     Diagnostic::authorizationCallbackRejectedRoute}));
}

TEST_F(SystemWebAuthenticationSessionTest, TheDeadlineAndABrowserThatDoesNotOpenEndTheAuthorization) {
  registry_->handler = kApplication;
  auto timed = authorize("state-1", kSystemURL, clock_->wallNow() + std::chrono::seconds(30));
  // At 29 of 30 seconds it still waits; the further second lands exactly on the deadline, which
  // already counts as expired.
  clock_->advance(std::chrono::seconds(29));
  runReady(context_);
  EXPECT_EQ(timed->outcome(), "pending");
  clock_->advance(std::chrono::seconds(1));
  runReady(context_);
  EXPECT_EQ(timed->outcome(), "pairing_expired");

  // Already past: the browser is still asked, then the deadline ends it.
  auto past = authorize("state-2", kSystemURL, clock_->wallNow() - std::chrono::seconds(1));
  EXPECT_EQ(past->outcome(), "pairing_expired");
  // One opening for the timed authorization and one for the expired one.
  EXPECT_EQ(launcher_->opened.size(), 2u);

  // The launcher now reports that no browser opened, which ends the authorization at once instead
  // of leaving it to wait for its deadline.
  launcher_->accepts = false;
  auto unopened = authorize("state-3");
  EXPECT_EQ(unopened->outcome(), "unavailable");
  EXPECT_FALSE(session_->isAuthorizing());
  // A late callback finds nothing, and nothing was recorded for the failures above.
  EXPECT_EQ(session_->handleCallback(callback("state-3")), Disposition::noActivePairing);
  EXPECT_EQ(diagnostics_->events, std::vector<Diagnostic>{Diagnostic::lifecycleCallbackRejectedNoActivePairing});
}

}  // namespace
}  // namespace lw::test
