#include "platform/webengine/WebEngineIsolatedAuthenticationPresenter.h"

#include <QDialog>
#include <QLatin1String>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "connection/AuthorizationURL.h"
#include "core/Check.h"

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A scheme of RFC 3986 that the sheet does not browse with itself: were it http or https, every
// page would be taken for the callback.
bool isCustomScheme(std::string_view scheme) {
  if (scheme.empty() || !isAsciiLetter(scheme.front())) return false;
  const bool wellFormed = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  const QString lowered = QString::fromLatin1(scheme.data(), static_cast<qsizetype>(scheme.size())).toLower();
  return wellFormed && lowered != QLatin1String("http") && lowered != QLatin1String("https");
}

// Without a handler of its own for the callback scheme, the engine passes such a URL to the
// desktop (whose handler of the scheme is the installed application) without asking the page.
// With one, the page is asked and takes the main frame's navigation; whatever else asks for the
// scheme (a frame, an image, a fetch) reaches this handler and is refused.
class CallbackSchemeRefusal final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

class SignInPage final : public QWebEnginePage {
 public:
  SignInPage(QWebEngineProfile* profile, QString callbackScheme, std::function<void(const QUrl&)> onCallback)
      : QWebEnginePage(profile), callbackScheme_(std::move(callbackScheme)), onCallback_(std::move(onCallback)) {}

 protected:
  // Redirects come here too. QUrl gives schemes in lower case.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (url.scheme() == callbackScheme_) {
      // Only the page itself ends the sign-in; a frame inside it may be anyone's.
      if (isMainFrame) onCallback_(url);
      return false;
    }
    // No address bar shows where the sheet has gone: it stays on https pages.
    return !isMainFrame || url.scheme() == QLatin1String("https");
  }

 private:
  QString callbackScheme_;
  std::function<void(const QUrl&)> onCallback_;
};

// One sign-in: answers its completion once, then goes away.
class SignInDialog final : public QDialog {
 public:
  SignInDialog(const QUrl& page, const QString& callbackScheme, IsolatedAuthenticationPresenting::Completion completion)
      : completion_(std::move(completion)), profile_(std::make_unique<QWebEngineProfile>()) {
    // A profile without a storage name is off the record: cookies, cache and storage stay in
    // memory and end with it, and a profile per sheet shares nothing with an earlier one.
    LW_DCHECK(profile_->isOffTheRecord(), "the sign-in keeps nothing");
    profile_->installUrlSchemeHandler(callbackScheme.toLatin1(), new CallbackSchemeRefusal(profile_.get()));
    page_ = std::make_unique<SignInPage>(profile_.get(), callbackScheme, [this](const QUrl& url) {
      finish(IsolatedAuthenticationResult{url.toString(QUrl::FullyEncoded).toStdString(), std::nullopt});
    });
    // Other schemes a page names (mailto:, another program's) never go to the desktop.
    page_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    // Certificate errors are left unhandled, so the engine refuses the page and its load fails.
    connect(page_.get(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
      if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        finish(IsolatedAuthenticationResult{{}, Code::unavailable});
      }
    });
    connect(page_.get(), &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
              if (status != QWebEnginePage::NormalTerminationStatus) {
                finish(IsolatedAuthenticationResult{{}, Code::unavailable});
              }
            });
    connect(page_.get(), &QWebEnginePage::titleChanged, this, &QWidget::setWindowTitle);
    // Closing the window or pressing Escape rejects the dialog: the user's cancel.
    connect(this, &QDialog::rejected, this,
            [this] { finish(IsolatedAuthenticationResult{{}, Code::callbackCancelled}); });

    view_ = new QWebEngineView(this);
    view_->setPage(page_.get());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    resize(520, 680);
    page_->load(page);
  }

  ~SignInDialog() override {
    // The engine wants every page of a profile gone before the profile.
    delete view_;
    page_.reset();
    profile_.reset();
  }

  SignInDialog(const SignInDialog&) = delete;
  SignInDialog& operator=(const SignInDialog&) = delete;

  // Closes the sheet without an answer.
  void dismiss() {
    answered_ = true;
    closeLater();
  }

 private:
  void finish(IsolatedAuthenticationResult result) {
    if (answered_) return;
    answered_ = true;
    completion_(std::move(result));
    closeLater();
  }

  // The page may be in one of its own callbacks: it is deleted from the event loop.
  void closeLater() {
    hide();
    deleteLater();
  }

  IsolatedAuthenticationPresenting::Completion completion_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<SignInPage> page_;
  QWebEngineView* view_ = nullptr;
  bool answered_ = false;
};

}  // namespace

// What the GUI thread holds of one sheet.
struct WebEngineIsolatedAuthenticationPresenter::Sheet {
  QPointer<SignInDialog> dialog;
  // Dismissed before the GUI thread got to open it.
  bool dismissed = false;
};

WebEngineIsolatedAuthenticationPresenter::WebEngineIsolatedAuthenticationPresenter(QObject* guiContext)
    : guiContext_(guiContext) {}

WebEngineIsolatedAuthenticationPresenter::~WebEngineIsolatedAuthenticationPresenter() { dismiss(); }

bool WebEngineIsolatedAuthenticationPresenter::start(const std::string& url, const std::string& callbackScheme,
                                                     Completion completion) {
  LW_DCHECK(sequence_.isCurrent(), "the sign-in sheet is started on the core queue only");
  dismiss();
  if (!isOpenableAuthorizationURL(url) || !isCustomScheme(callbackScheme)) return false;
  QUrl page(QString::fromStdString(url), QUrl::StrictMode);
  if (!page.isValid()) return false;
  auto sheet = std::make_shared<Sheet>();
  sheet_ = sheet;
  QMetaObject::invokeMethod(
      guiContext_,
      [sheet, page = std::move(page), scheme = QString::fromStdString(callbackScheme).toLower(),
       completion = std::move(completion)]() mutable {
        if (sheet->dismissed) return;
        sheet->dialog = new SignInDialog(page, scheme, std::move(completion));
        sheet->dialog->show();
      },
      Qt::QueuedConnection);
  return true;
}

void WebEngineIsolatedAuthenticationPresenter::cancel() {
  LW_DCHECK(sequence_.isCurrent(), "the sign-in sheet is dismissed on the core queue only");
  dismiss();
}

void WebEngineIsolatedAuthenticationPresenter::dismiss() {
  if (!sheet_) return;
  QMetaObject::invokeMethod(
      guiContext_,
      [sheet = std::move(sheet_)] {
        sheet->dismissed = true;
        if (sheet->dialog) sheet->dialog->dismiss();
      },
      Qt::QueuedConnection);
}

}  // namespace lw
