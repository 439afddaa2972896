// The in-app sign-in with the real web engine: the session on a core queue of its own thread,
// the sheet on the GUI thread of a private X server, and the deployment's pages from the fake
// deployment over TLS on loopback. Everything the sheet could write goes to a private home,
// which must stay empty.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/IsolatedWebAuthenticationSession.h"
#include "connection/SystemWebAuthenticationSession.h"
#include "platform/webengine/WebEngineIsolatedAuthenticationPresenter.h"
#include "support/PrivateXServer.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"

#if defined(__SANITIZE_ADDRESS__)
// The web engine's library, built without the sanitizer, deletes one of its objects with another
// type's size when a page goes, and keeps allocations until the process ends, as fontconfig under
// it does. So the size check is off for this executable, and leaks allocated below the engine's
// or fontconfig's frames are not reported; everything else stays checked.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\n"
         "leak:libfontconfig.so\n";
}
#endif

namespace lw::test {
namespace {

using namespace std::chrono_literals;
using Diagnostic = PairingCallbackDiagnostic;

constexpr const char* kScheme = "lumenwarden-companion";

// Regular files anywhere below `root`.
std::vector<std::string> filesBelow(const std::filesystem::path& root) {
  std::vector<std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(entry.path().string());
  }
  return files;
}

// A private home and X server, the fake deployment, and the GUI's QApplication on the test's
// main thread. The web engine reads its switches once, when it starts: the deployment it trusts
// is the one of the whole executable.
class WebEngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home() / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home() / ".local/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    // An address where no bus listens: without one, the D-Bus library would start a session bus
    // of its own for the X display, which outlives the test.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_.path() / "no-bus").string()).c_str(), 1);
    // The view's scene drawn in software, and no OpenGL on the X connection: no graphics driver,
    // whose shader caches would land in the cache folder too.
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);

    deployment_ = std::make_unique<FakeDeployment>(authority_);
    // Software rendering on the X server; no traffic of the engine's own; and this one
    // deployment's certificate trusted by its key, as nothing of the test authority is written
    // where the engine would look for trusted roots.
    const std::string flags = "--disable-gpu --disable-background-networking --ignore-certificate-errors-spki-list=" +
                              deployment_->publicKeyPin();
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    // The engine's sandbox refuses to start as root.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

    xserver_ = std::make_unique<PrivateXServer>(folder_.path());
    ::setenv("DISPLAY", xserver_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void TearDown() override {
    // The engine ends with the application: what it writes then counts too.
    app_.reset();
    EXPECT_EQ(filesBelow(home()), std::vector<std::string>{});
    EXPECT_EQ(filesBelow(runtime()), std::vector<std::string>{});
    xserver_.reset();
    deployment_.reset();
  }

  FakeDeployment& deployment() { return *deployment_; }
  std::filesystem::path home() const { return folder_.path() / "home"; }
  std::filesystem::path runtime() const { return folder_.path() / "runtime"; }

 private:
  TempDirectory folder_;
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  std::unique_ptr<FakeDeployment> deployment_;
  std::unique_ptr<PrivateXServer> xserver_;
  int argc_ = 1;
  char name_[32] = "lw_platform_webengine_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};
WebEngineEnvironment* const kEnvironment =
    static_cast<WebEngineEnvironment*>(::testing::AddGlobalTestEnvironment(new WebEngineEnvironment));

// Runs the GUI thread's events, and the deletions they asked for, until `done` holds or the
// bound passes.
bool runGuiUntil(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Wakes the wait below, so that `done` is looked at again.
  QTimer tick;
  tick.start(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

std::vector<QDialog*> sheets() {
  std::vector<QDialog*> dialogs;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = dynamic_cast<QDialog*>(widget)) dialogs.push_back(dialog);
  }
  return dialogs;
}

QDialog* visibleSheet() {
  for (QDialog* dialog : sheets()) {
    if (dialog->isVisible()) return dialog;
  }
  return nullptr;
}

class LockedDiagnostics final : public PairingCallbackDiagnosticsRecording {
 public:
  void record(Diagnostic diagnostic) override {
    std::lock_guard lock(mutex_);
    events_.push_back(diagnostic);
  }
  std::vector<Diagnostic> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Diagnostic> events_;
};

// How one authorize ended: "accepted:<url>" or the error's spelling.
class Outcome {
 public:
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

std::string callbackFor(const std::string& state) {
  return std::string(kScheme) + "://oauth/callback?state=" + state + "&code=code-0001";
}

class WebEngineSignInTest : public ::testing::Test {
 protected:
  WebEngineSignInTest() : core_([this] { context_.run(); }) { deployment().forgetRequests(); }

  ~WebEngineSignInTest() override {
    asio::post(context_, [this] {
      session_->cancel();
      clock_->advance(std::chrono::hours(1));
      session_.reset();
    });
    work_.reset();
    core_.join();
    presenter_.reset();
    // Every sheet goes away, also after a failed test.
    EXPECT_TRUE(runGuiUntil([] { return sheets().empty(); }));
  }

  static FakeDeployment& deployment() { return kEnvironment->deployment(); }

  // The deployment's sign-in page of a pairing session.
  static std::string pageURL() { return deployment().baseURL() + "desktop/authorize?session=pairing_0001"; }

  // An authorize for `state` on the core queue, as the pairing flow runs it.
  std::shared_ptr<Outcome> signIn(const std::string& url, const std::string& state) {
    auto outcome = std::make_shared<Outcome>();
    asio::post(context_, [this, outcome, url, state] {
      asio::co_spawn(context_,
                     session_->authorize(url, kScheme, state, clock_->wallNow() + std::chrono::minutes(10)),
                     [outcome](std::exception_ptr error, std::string callback) {
                       if (!error) return outcome->set("accepted:" + callback);
                       try {
                         std::rethrow_exception(error);
                       } catch (const DesktopCompanionClientError& clientError) {
                         outcome->set(std::string(toString(clientError.code())));
                       } catch (...) {
                         outcome->set("other error");
                       }
                     });
    });
    return outcome;
  }

  static std::string waitFor(const Outcome& outcome) {
    EXPECT_TRUE(runGuiUntil([&] { return outcome.get().has_value(); })) << "the sign-in never ended";
    return outcome.get().value_or("pending");
  }

  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : deployment().requests()) {
      if (request.path == path) found.push_back(std::move(request));
    }
    return found;
  }

  QObject guiContext_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<LockedDiagnostics> diagnostics_ = std::make_shared<LockedDiagnostics>();
  std::shared_ptr<WebEngineIsolatedAuthenticationPresenter> presenter_ =
      std::make_shared<WebEngineIsolatedAuthenticationPresenter>(&guiContext_);
  std::shared_ptr<IsolatedWebAuthenticationSession> session_ = std::make_shared<IsolatedWebAuthenticationSession>(
      context_.get_executor(), presenter_, std::make_shared<SystemAuthorizationDeadlineWaiter>(clock_, clock_),
      diagnostics_, clock_);
  // Last: it runs the members above.
  std::thread core_;
};

TEST_F(WebEngineSignInTest, TheCallbackTheDeploymentRedirectsToEndsTheSignIn) {
  const std::string callback = callbackFor("state-redirected-0001");
  deployment().script("GET", "/desktop/authorize", ScriptedAnswer{302, "", {{"Location", callback}}});

  const std::shared_ptr<Outcome> outcome = signIn(pageURL(), "state-redirected-0001");

  EXPECT_EQ(waitFor(*outcome), "accepted:" + callback);
  EXPECT_EQ(diagnostics_->events(), std::vector<Diagnostic>{Diagnostic::authorizationCallbackAccepted});
  EXPECT_EQ(requestsTo("/desktop/authorize").size(), 1U);
  // The sheet closed itself.
  EXPECT_TRUE(runGuiUntil([] { return sheets().empty(); }));
}

TEST_F(WebEngineSignInTest, ClosingTheDialogIsTheUsersCancel) {
  deployment().script("GET", "/desktop/authorize",
                      ScriptedAnswer{200,
                                     "<!doctype html><title>Sign in to Lumenwarden</title>"
                                     "<body style=\"background: #3060c0\"><p>Your e-mail address</p></body>",
                                     {{"Content-Type", "text/html"}}});

  const std::shared_ptr<Outcome> outcome = signIn(pageURL(), "state-closed-0001");

  // The user sees the deployment's page in the sheet, as the X server shows it, and closes the
  // window.
  ASSERT_TRUE(runGuiUntil([] {
    QDialog* sheet = visibleSheet();
    if (!sheet || sheet->windowTitle() != QStringLiteral("Sign in to Lumenwarden")) return false;
    const QImage shown = sheet->screen()->grabWindow(sheet->winId()).toImage();
    return !shown.isNull() && shown.pixelColor(shown.width() / 2, shown.height() / 2) == QColor(0x30, 0x60, 0xc0);
  }));
  EXPECT_FALSE(outcome->get());
  visibleSheet()->close();

  EXPECT_EQ(waitFor(*outcome), "callback_cancelled");
  EXPECT_EQ(diagnostics_->events(), std::vector<Diagnostic>{Diagnostic::authorizationCallbackRejectedRoute});
  EXPECT_TRUE(runGuiUntil([] { return sheets().empty(); }));
}

TEST_F(WebEngineSignInTest, ASignInEndedByTheApplicationTakesItsSheetAway) {
  deployment().script("GET", "/desktop/authorize",
                      ScriptedAnswer{200, "<!doctype html><title>Sign in to Lumenwarden</title>",
                                     {{"Content-Type", "text/html"}}});

  const std::shared_ptr<Outcome> outcome = signIn(pageURL(), "state-ended-0001");
  ASSERT_TRUE(runGuiUntil([] {
    QDialog* sheet = visibleSheet();
    return sheet && sheet->windowTitle() == QStringLiteral("Sign in to Lumenwarden");
  }));
  // The pairing is cancelled, as a disconnect or a newer pairing does.
  asio::post(context_, [this] { session_->cancel(); });

  EXPECT_EQ(waitFor(*outcome), "callback_cancelled");
  EXPECT_TRUE(runGuiUntil([] { return sheets().empty(); }));
  EXPECT_EQ(diagnostics_->events(), std::vector<Diagnostic>{});
}

TEST_F(WebEngineSignInTest, APageThatDoesNotLoadMakesTheSignInUnavailable) {
  // The deployment takes the request and closes the connection without an answer.
  ScriptedAnswer dropped;
  dropped.dropConnection = true;
  deployment().script("GET", "/desktop/authorize", dropped);

  const std::shared_ptr<Outcome> outcome = signIn(pageURL(), "state-dropped-0001");

  EXPECT_EQ(waitFor(*outcome), "unavailable");
  EXPECT_EQ(diagnostics_->events(), std::vector<Diagnostic>{Diagnostic::authorizationCallbackRejectedRoute});
  EXPECT_TRUE(runGuiUntil([] { return sheets().empty(); }));
}

TEST_F(WebEngineSignInTest, OnlyAnHttpsPageIsShown) {
  const std::string plain = "http" + pageURL().substr(std::string("https").size());

  EXPECT_EQ(waitFor(*signIn(plain, "state-plain-0001")), "unavailable");
  EXPECT_TRUE(sheets().empty());
  EXPECT_TRUE(deployment().requests().empty());
}

// The page sets a lasting cookie, keeps a value in its storage, may be cached for a day, and
// posts what it found in its storage before it sends the sheet on to the callback.
TEST_F(WebEngineSignInTest, ASecondSignInFindsNothingOfTheFirst) {
  const std::string page =
      "<!doctype html><title>Sign in to Lumenwarden</title>"
      "<form method=\"post\" action=\"/desktop/authorize\"><input type=\"hidden\" name=\"stored\"></form>"
      "<script>"
      "document.forms[0].stored.value = localStorage.getItem('signed-in') || 'nothing';"
      "localStorage.setItem('signed-in', 'yes');"
      "document.forms[0].submit();"
      "</script>";
  for (const char* state : {"state-first-0001", "state-second-0001"}) {
    SCOPED_TRACE(state);
    deployment().script("GET", "/desktop/authorize",
                        ScriptedAnswer{200,
                                       page,
                                       {{"Content-Type", "text/html"},
                                        {"Cache-Control", "private, max-age=86400"},
                                        {"Set-Cookie", "lw_session=kept; Max-Age=86400; Path=/; Secure; HttpOnly"}}});
    deployment().script("POST", "/desktop/authorize", ScriptedAnswer{303, "", {{"Location", callbackFor(state)}}});

    const std::shared_ptr<Outcome> outcome = signIn(pageURL(), state);

    EXPECT_EQ(waitFor(*outcome), "accepted:" + callbackFor(state));
    ASSERT_TRUE(runGuiUntil([] { return sheets().empty(); }));
  }

  // Both pages came from the deployment, not from a cache; the cookie went back with the form of
  // its own sheet only, and each page found the storage empty.
  const std::vector<RecordedRequest> pages = requestsTo("/desktop/authorize");
  std::vector<std::string> sent;
  for (const RecordedRequest& request : pages) {
    sent.push_back(request.method + (request.headers.contains("cookie") ? " cookie " : " ") + request.body);
  }
  EXPECT_EQ(sent,
            (std::vector<std::string>{"GET ", "POST cookie stored=nothing", "GET ", "POST cookie stored=nothing"}));
  // Nothing of it on disk either, while the engine runs.
  EXPECT_EQ(filesBelow(kEnvironment->home()), std::vector<std::string>{});
}

}  // namespace
}  // namespace lw::test
