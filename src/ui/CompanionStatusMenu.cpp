/*
 * Keeps a QMenu in step with the application state and passes clicks on its rows back to the
 * owner. When the menu is about to show, it is cleared and refilled from a fresh projection, then
 * marked as tracking, which blocks further rebuilds until it hides. If the new menu has a
 * recording line, a one second timer rewrites that line's text in place. Actions find their entry
 * by index, so the menu and the entry list must be replaced together.
 */
#include "ui/CompanionStatusMenu.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "state/DurationFormatting.h"
#include "ui/AppLocalization.h"
#include "ui/StatusMenuModel.h"

namespace lw {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// The amber triangle with a white exclamation mark of the warned dashboard entry.
QIcon drawWarningIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Drawn in the design's coordinates, origin at the bottom left.
  painter.translate(0, 16);
  // The flip makes y grow upwards, so the apex at (8, 14) lands at 16 - 14 = 2 from the top of the
  // pixmap.
  painter.scale(1, -1);
  QPainterPath triangle;
  triangle.moveTo(8, 14);
  triangle.lineTo(1.5, 2);
  triangle.lineTo(14.5, 2);
  triangle.closeSubpath();
  painter.fillPath(triangle, QColor::fromRgbF(0.64f, 0.43f, 0.02f));
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(7.25, 6, 1.5, 4.5), 0.5, 0.5);
  painter.drawEllipse(QRectF(7.15, 3.5, 1.7, 1.7));
  return QIcon(pixmap);
}

}  // namespace

struct CompanionStatusMenu::Private {
  const AppLocalization& localization;
  CurrentState currentState;
  Now now;
  Perform perform;
  std::unique_ptr<QMenu> menu = std::make_unique<QMenu>();
  QTimer timer;
  // The entries of the menu as built, by action index.
  std::vector<StatusMenuEntry> entries;
  // Guarded because clearing the menu deletes its actions: the pointer then turns null instead of
  // dangling.
  QPointer<QAction> recordingLine;
  std::optional<QIcon> warningIcon;
  bool isTracking = false;
  // The menu's show and hide signals reach the owner: cut before the owner goes.
  QMetaObject::Connection onShow;
  QMetaObject::Connection onHide;

  Private(const AppLocalization& l, CurrentState c, Now n, Perform p)
      : localization(l), currentState(std::move(c)), now(std::move(n)), perform(std::move(p)) {}

  CompactMenuProjection freshProjection() const { return CompactMenuProjection::fromState(currentState(), now()); }
};

CompanionStatusMenu::CompanionStatusMenu(const AppLocalization& localization, CurrentState currentState, Now now,
                                         Perform perform)
    : d_(std::make_unique<Private>(localization, std::move(currentState), std::move(now), std::move(perform))) {
  d_->timer.setInterval(std::chrono::seconds(1));
  QObject::connect(&d_->timer, &QTimer::timeout, [this] { refreshRecordingLine(); });
  // The order matters: a rebuild is refused once tracking is set, and menuWillOpen needs the
  // recording line that the rebuild has just found.
  d_->onShow = QObject::connect(d_->menu.get(), &QMenu::aboutToShow, [this] {
    menuNeedsUpdate();
    menuWillOpen();
  });
  d_->onHide = QObject::connect(d_->menu.get(), &QMenu::aboutToHide, [this] { menuDidClose(); });
}

CompanionStatusMenu::~CompanionStatusMenu() {
  QObject::disconnect(d_->onShow);
  QObject::disconnect(d_->onHide);
  stopTracking();
}

QMenu* CompanionStatusMenu::menu() const { return d_->menu.get(); }

void CompanionStatusMenu::menuNeedsUpdate() {
  // Rebuilding now would delete the actions of a menu the user is looking at.
  if (d_->isTracking) return;
  d_->menu->clear();
  d_->recordingLine = nullptr;
  d_->entries = statusMenuEntries(d_->freshProjection(), d_->localization);
  // Separators and status lines use up an index too, so an action's index fits the entry list
  // without conversion.
  for (std::size_t index = 0; index < d_->entries.size(); ++index) {
    const StatusMenuEntry& entry = d_->entries[index];
    if (entry.kind == StatusMenuEntry::Kind::separator) {
      d_->menu->addSeparator();
      continue;
    }
    QAction* action = d_->menu->addAction(qt(entry.title));
    action->setEnabled(entry.enabled);
    if (entry.kind == StatusMenuEntry::Kind::status) {
      if (entry.isRecordingLine) d_->recordingLine = action;
      continue;
    }
    if (entry.showsWarningIcon) {
      if (!d_->warningIcon) d_->warningIcon = drawWarningIcon();
      action->setIcon(*d_->warningIcon);
      // Set on the action itself, which overrides a platform or application default that hides
      // icons in menus.
      action->setIconVisibleInMenu(true);
    }
    if (!entry.accessibilityHelp.empty()) {
      action->setToolTip(qt(entry.accessibilityHelp));
      action->setStatusTip(qt(entry.accessibilityHelp));
    }
    if (!entry.shortcut.empty()) action->setShortcut(QKeySequence(qt(entry.shortcut)));
    QObject::connect(action, &QAction::triggered, [this, index] {
      if (index >= d_->entries.size()) return;
      // A copy, so that the row stays valid even if carrying it out leads to a rebuild that
      // replaces the entries.
      CompactMenuProjection::Row clicked = d_->entries[index].row;
      if (!isRowStillOffered(clicked, d_->freshProjection().rows())) return;
      d_->perform(clicked);
    });
  }
}

void CompanionStatusMenu::menuWillOpen() {
  // Set before the early return, so that a menu without a recording line is protected from
  // rebuilds as well.
  d_->isTracking = true;
  if (!d_->recordingLine || d_->timer.isActive()) return;
  // The timer first fires after a full second; until then the line would show the time of the
  // build.
  refreshRecordingLine();
  d_->timer.start();
}

void CompanionStatusMenu::menuDidClose() { stopTracking(); }

void CompanionStatusMenu::stopTracking() {
  d_->isTracking = false;
  d_->timer.stop();
}

void CompanionStatusMenu::refreshRecordingLine() {
  if (!d_->recordingLine) return;
  AppState state = d_->currentState();
  // If the recording ends while the menu is open, the line keeps its last text until the next
  // rebuild.
  if (!std::holds_alternative<session::Recording>(state.session) || !state.recordingStartedAt) return;
  std::string elapsed = formatElapsedSince(state.recordingStartedAt, d_->now());
  d_->recordingLine->setText(
      qt(escapeMnemonics(recordingMenuTitle(d_->localization.string("compactMenu.recording"), elapsed))));
}

bool CompanionStatusMenu::isTracking() const { return d_->isTracking; }

bool CompanionStatusMenu::isRefreshTimerActive() const { return d_->timer.isActive(); }

}  // namespace lw
