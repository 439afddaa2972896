/*
 * Shows a question in a two-button message box and reports the answer through a callback.
 * QtAlertPresenter::show hands out a QtAlert, which builds the box, fills in its texts and opens
 * it without waiting for the answer. The click handler and the handle share one callback slot:
 * whichever acts first, a click or close(), empties it, so at most one answer goes out. The box
 * deletes itself on closing, and the handle notices through its QPointer; destroying the handle
 * closes a box that is still up.
 */
#include "ui/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <memory>
#include <utility>

#include "ui/PromptModels.h"
#include "ui/StatusMenuModel.h"

namespace lw {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

ScreenRect rect(const QRect& r) { return ScreenRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

// Centred on the screen under the mouse, where the user is looking.
void placeOnScreenUnderMouse(QWidget& window) {
  // The frames are gathered in the order of this list, so the chosen index is valid for both.
  const QList<QScreen*> screens = QGuiApplication::screens();
  std::vector<ScreenRect> frames;
  std::optional<std::size_t> mainIndex;
  for (qsizetype i = 0; i < screens.size(); ++i) {
    frames.push_back(rect(screens[i]->geometry()));
    if (screens[i] == QGuiApplication::primaryScreen()) mainIndex = static_cast<std::size_t>(i);
  }
  const QPoint mouse = QCursor::pos();
  // The whole geometry decides which screen holds the mouse, but the box is placed in the
  // available part, clear of panels and docks.
  std::optional<std::size_t> chosen = promptScreenIndex(frames, mainIndex, mouse.x(), mouse.y());
  if (!chosen) return;
  // The size must match the contents before it is read below, or the centring would use a stale
  // one.
  window.adjustSize();
  ScreenRect frame = promptWindowFrame(rect(screens[static_cast<qsizetype>(*chosen)]->availableGeometry()),
                                       window.width(), window.height());
  window.move(static_cast<int>(frame.x), static_cast<int>(frame.y));
}

class QtAlert final : public AlertHandle {
 public:
  QtAlert(QWidget* parent, const AlertTexts& texts, std::function<void(bool)> answered)
      : answered_(std::make_shared<std::function<void(bool)>>(std::move(answered))) {
    box_ = new QMessageBox(parent);
    box_->setAttribute(Qt::WA_DeleteOnClose);
    box_->setIcon(QMessageBox::Warning);
    box_->setWindowModality(Qt::WindowModal);
    box_->setTextFormat(Qt::PlainText);
    confirm_ = box_->addButton(QString(), QMessageBox::AcceptRole);
    decline_ = box_->addButton(QString(), QMessageBox::RejectRole);
    box_->setDefaultButton(confirm_);
    box_->setEscapeButton(decline_);
    // Needs both buttons to exist: they are created without titles and get them here.
    setTexts(texts);
    // The answer goes out once, from the button; closing the box programmatically is no answer.
    QObject::connect(box_, &QMessageBox::buttonClicked,
                     [answered = answered_, confirm = QPointer<QPushButton>(confirm_)](QAbstractButton* button) {
                       // The slot is emptied before the call, so the callback may close or destroy
                       // the alert while it runs; the lambda's own share keeps the slot alive.
                       if (!*answered) return;
                       std::function<void(bool)> once = std::exchange(*answered, nullptr);
                       once(button != nullptr && button == confirm);
                     });
    box_->open();
    if (parent == nullptr) placeOnScreenUnderMouse(*box_);
    box_->raise();
    box_->activateWindow();
  }

  ~QtAlert() override { close(); }

  // The buttons belong to the box and die with it, so the raw pointers are used only after the
  // check of box_. Once the box is gone, new texts are ignored.
  void setTexts(const AlertTexts& texts) override {
    if (!box_) return;
    box_->setWindowTitle(qt(texts.windowTitle));
    box_->setText(qt(texts.message));
    box_->setInformativeText(qt(texts.informative));
    // The informative label guesses its format from the text: it must never read markup.
    for (QLabel* label : box_->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    confirm_->setText(qt(escapeMnemonics(texts.confirm)));
    decline_->setText(qt(escapeMnemonics(texts.decline)));
  }

  void setConfirmTitle(const std::string& title) override {
    if (box_) confirm_->setText(qt(escapeMnemonics(title)));
  }

  void close() override {
    *answered_ = nullptr;
    if (!box_) return;
    QObject::disconnect(box_, nullptr, nullptr, nullptr);
    box_->close();
    box_ = nullptr;
  }

 private:
  QPointer<QMessageBox> box_;
  QPushButton* confirm_ = nullptr;
  QPushButton* decline_ = nullptr;
  std::shared_ptr<std::function<void(bool)>> answered_;
};

}  // namespace

std::unique_ptr<AlertHandle> QtAlertPresenter::show(const AlertTexts& texts,
                                                    std::function<void(bool confirmed)> answered) {
  return std::make_unique<QtAlert>(parent_, texts, std::move(answered));
}

}  // namespace lw
