#include "app/shell/GuiThreadAlertPresenter.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <utility>

namespace lw {
namespace {

// What the GUI thread holds of one alert.
struct GuiAlert {
  std::unique_ptr<AlertHandle> handle;
  bool closed = false;
};

class MarshalledAlert final : public AlertHandle {
 public:
  MarshalledAlert(QObject* guiContext, std::shared_ptr<GuiAlert> gui, std::shared_ptr<bool> closedOnCoreQueue)
      : guiContext_(guiContext), gui_(std::move(gui)), closedOnCoreQueue_(std::move(closedOnCoreQueue)) {}
  ~MarshalledAlert() override { close(); }

  void setTexts(const AlertTexts& texts) override {
    onGui([texts](GuiAlert& alert) {
      if (alert.handle) alert.handle->setTexts(texts);
    });
  }
  void setConfirmTitle(const std::string& title) override {
    onGui([title](GuiAlert& alert) {
      if (alert.handle) alert.handle->setConfirmTitle(title);
    });
  }
  void close() override {
    if (*closedOnCoreQueue_) return;
    *closedOnCoreQueue_ = true;
    onGui([](GuiAlert& alert) {
      alert.closed = true;
      if (auto handle = std::move(alert.handle)) handle->close();
    });
  }

 private:
  template <class Work>
  void onGui(Work work) {
    QMetaObject::invokeMethod(guiContext_, [gui = gui_, work = std::move(work)] { work(*gui); }, Qt::QueuedConnection);
  }

  QObject* guiContext_;
  std::shared_ptr<GuiAlert> gui_;
  std::shared_ptr<bool> closedOnCoreQueue_;
};

}  // namespace

GuiThreadAlertPresenter::GuiThreadAlertPresenter(QObject* guiContext, std::shared_ptr<AlertPresenting> inner,
                                                 Post postToCoreQueue)
    : guiContext_(guiContext), inner_(std::move(inner)), postToCoreQueue_(std::move(postToCoreQueue)) {}

std::unique_ptr<AlertHandle> GuiThreadAlertPresenter::show(const AlertTexts& texts,
                                                           std::function<void(bool confirmed)> answered) {
  auto gui = std::make_shared<GuiAlert>();
  // Read and written on the core queue only.
  auto closedOnCoreQueue = std::make_shared<bool>(false);
  auto answer = [post = postToCoreQueue_, answered = std::move(answered), closedOnCoreQueue](bool confirmed) {
    post([answered, closedOnCoreQueue, confirmed] {
      if (!*closedOnCoreQueue) answered(confirmed);
    });
  };
  QMetaObject::invokeMethod(
      guiContext_,
      [gui, inner = inner_, texts, answer = std::move(answer)] {
        if (!gui->closed) gui->handle = inner->show(texts, answer);
      },
      Qt::QueuedConnection);
  return std::make_unique<MarshalledAlert>(guiContext_, std::move(gui), std::move(closedOnCoreQueue));
}

}  // namespace lw
