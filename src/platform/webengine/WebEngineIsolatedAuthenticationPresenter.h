#pragma once

// The in-app sign-in sheet on Qt WebEngine: a dialog whose web view shows the deployment's page
// on an off-the-record profile of its own, so that no cookie, cache entry or page storage is kept
// on disk or carried from one sign-in to the next. The sheet takes the main frame's navigation to
// the callback scheme itself and hands that URL to the session; the desktop never sees it. A
// closed dialog is the user's cancel (callbackCancelled), a page that fails to load or a page
// process that dies is unavailable.
//
// The application does not install the in-app sign-in, and this library is not linked into it:
// the application never loads the web engine.
//
// start and cancel are called on the core queue; the dialog lives on the GUI thread, reached
// only through queued calls on `guiContext`, and the completion is called there.

#include <memory>
#include <string>

#include "connection/IsolatedAuthenticationPresenting.h"
#include "core/SequenceChecker.h"

class QObject;

namespace lw {

class WebEngineIsolatedAuthenticationPresenter final : public IsolatedAuthenticationPresenting {
 public:
  // `guiContext` lives on the GUI thread and outlives the presenter and its sheets.
  explicit WebEngineIsolatedAuthenticationPresenter(QObject* guiContext);
  // Dismisses a sheet still shown, without an answer.
  ~WebEngineIsolatedAuthenticationPresenter() override;

  WebEngineIsolatedAuthenticationPresenter(const WebEngineIsolatedAuthenticationPresenter&) = delete;
  WebEngineIsolatedAuthenticationPresenter& operator=(const WebEngineIsolatedAuthenticationPresenter&) = delete;

  // The sheet opens on the GUI thread once it gets there; true when it was sent there. False,
  // with nothing shown, for a page that is not an https address of a host or a callback scheme
  // that is not a custom one. A sheet still shown is dismissed first.
  bool start(const std::string& url, const std::string& callbackScheme, Completion completion) override;
  // Dismisses the sheet without an answer.
  void cancel() override;

 private:
  struct Sheet;

  void dismiss();

  QObject* guiContext_;
  // The sheet last started, on the core queue.
  std::shared_ptr<Sheet> sheet_;
  SequenceChecker sequence_;
};

}  // namespace lw
