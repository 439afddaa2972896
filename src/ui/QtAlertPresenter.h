#pragma once

// Alerts as window-modal Qt message boxes with two buttons: the first confirms, the second
// declines and answers Escape. Every text is plain text; "&" in button titles is shown, not read
// as a mnemonic. GUI thread only; Qt stays inside the .cpp.

#include "ui/Alerts.h"

class QWidget;

namespace lw {

class QtAlertPresenter final : public AlertPresenting {
 public:
  // `parent` (may be null) is the window the alerts are modal for; it outlives them.
  explicit QtAlertPresenter(QWidget* parent = nullptr) : parent_(parent) {}

  std::unique_ptr<AlertHandle> show(const AlertTexts& texts, std::function<void(bool confirmed)> answered) override;

 private:
  QWidget* parent_;
};

}  // namespace lw
