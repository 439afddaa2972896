#pragma once

// Alerts for presenters that live on the core queue: each call is carried out on the GUI thread
// by the inner presenter, and each answer comes back as a core-queue handler. An answer that
// arrives after the core queue closed the alert is dropped there, so none follows close().

#include <functional>
#include <memory>

#include "ui/Alerts.h"

class QObject;

namespace lw {

class GuiThreadAlertPresenter final : public AlertPresenting {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // `guiContext` lives on the GUI thread and outlives the presenter and its alerts.
  // `postToCoreQueue` runs its argument on the core queue.
  GuiThreadAlertPresenter(QObject* guiContext, std::shared_ptr<AlertPresenting> inner, Post postToCoreQueue);

  std::unique_ptr<AlertHandle> show(const AlertTexts& texts, std::function<void(bool confirmed)> answered) override;

 private:
  QObject* guiContext_;
  std::shared_ptr<AlertPresenting> inner_;
  Post postToCoreQueue_;
};

}  // namespace lw
