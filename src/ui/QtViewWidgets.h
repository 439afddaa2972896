#pragma once

// Private to the Qt views of this folder: the widgets the dashboard, settings and setup views
// share. Included by their .cpp files only, so Qt stays out of every other header.
//
// The views build their widgets once and then update them from each new model in place: a
// published state must not take away the user's scroll position, focus, open section or the text
// being typed. Where a part's content has no state of its own worth keeping (a few buttons of
// the state's actions), a ModelSlot builds it again, but only when its model or the language
// changed.

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Time.h"
#include "state/AppPresentation.h"
#include "ui/AppLanguagePreference.h"
#include "ui/CompanionAppearance.h"
#include "ui/DashboardCardsModel.h"
#include "ui/MenuCardsModel.h"
#include "ui/RecentRecordingsModel.h"
#include "ui/SettingsModel.h"

class QBoxLayout;
class QLayout;
class QPushButton;
class QScrollArea;

namespace lw::qtview {

using Send = std::function<void(const UserIntent&)>;
using Text = std::function<QString(const std::string&)>;

QString qt(const std::string& text);
// Whether a palette is the dark appearance's.
bool isDark(const QPalette& palette);
QColor color(PaletteColor which, const QPalette& palette);
QColor secondary(const QPalette& palette);

// Every text of these views is plain: no text from a server or a table is read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
QLabel* captionLabel(const QString& text, QWidget* parent = nullptr);
// A push button's title with "&" kept as a character instead of read as a mnemonic.
QString buttonTitle(const QString& text);
// A glyph of the desktop's fonts standing in for a platform symbol name.
QString symbolGlyph(const std::string& symbol);

// Change what is shown only where it differs: an unchanged text causes no new layout.
void setLabelText(QLabel& label, const QString& text);
void setButtonTitle(QAbstractButton& button, const QString& title);
void setShown(QWidget& widget, bool shown);

// Removes and deletes every item and widget of a layout.
void clearLayout(QLayout& layout);

// A rounded card with a hairline border, drawn in the colours of the palette it is painted in.
class CardFrame : public QFrame {
 public:
  explicit CardFrame(double radius = 18, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
};

// A titled card: the title, then the children 16 apart.
class SectionCard : public CardFrame {
 public:
  SectionCard();
  void setTitle(const QString& title);
  QVBoxLayout& content() const { return *content_; }

 private:
  QLabel* title_;
  QVBoxLayout* content_;
};

// A rounded shape behind its content, filled with the text colour (or the accent) at a low
// opacity, so that it reads in both appearances.
class TintedFrame : public QFrame {
 public:
  enum class Tint { primary, accent };
  TintedFrame(double radius, double opacity, Tint tint = Tint::primary, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
  double opacity_;
  Tint tint_;
};

// A label on a tinted shape, padded by (horizontal, vertical).
TintedFrame* tintedLabel(QLabel* label, double radius, double opacity, int horizontal, int vertical);

// A small filled circle.
class Dot : public QWidget {
 public:
  Dot(const QColor& color, int diameter, QWidget* parent = nullptr);
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// Sets the colour a label's text is drawn in.
void setTextColor(QLabel& label, const QColor& color);

// A round 36 x 36 button of one symbol; accent and tinted while hovered and enabled.
class IconButton : public QAbstractButton {
 public:
  IconButton(const QString& title, const std::string& symbol, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  void setSymbol(const std::string& symbol);
  void setTitle(const QString& title);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString glyph_;
  bool hovered_ = false;
};

// A full-width action row: accent while hovered, focused or pressed; red when destructive.
class ActionRow : public QAbstractButton {
 public:
  ActionRow(const QString& title, const QString& hint, bool destructive, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  bool isHovered() const { return hovered_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool destructive_;
  bool hovered_ = false;
};

// A place in a column whose content is built again only when its model or the language changed.
// Hidden while the column has no such part.
template <class Model>
class ModelSlot final : public QWidget {
 public:
  ModelSlot() {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    QWidget::setVisible(false);
  }

  void present(const Model& model, AppLanguagePreference language, const std::function<QWidget*()>& build) {
    setShown(*this, true);
    if (shown_ && shown_->first == model && shown_->second == language) return;
    clearLayout(*layout_);
    layout_->addWidget(build());
    shown_.emplace(model, language);
  }
  void absent() { setShown(*this, false); }

 private:
  QVBoxLayout* layout_;
  std::optional<std::pair<Model, AppLanguagePreference>> shown_;
};

// The record button, the clock, the status pill and the hint; the clock ticks by itself while a
// recording runs. The button sends the intent of the model last shown.
class RecorderCard final : public QWidget {
 public:
  RecorderCard(std::function<std::optional<WallDate>()> startedAt, std::function<WallDate()> now, Send send);
  void update(const RecorderCardModel& model, const Text& text);
  // Whether the clock is redrawn every second: only while it ticks and can be seen.
  bool isClockTicking() const { return timer_.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void tick();
  void syncTimer();

  std::function<std::optional<WallDate>()> startedAt_;
  std::function<WallDate()> now_;
  Send send_;
  std::optional<UserIntent> intent_;
  QAbstractButton* button_;
  QLabel* clock_;
  QTimer timer_;
  bool clockTicks_ = false;
  Dot* dot_;
  QLabel* status_;
  QLabel* hint_;
  QLabel* shortcut_;
};

class SourcesCard final : public SectionCard {
 public:
  SourcesCard();
  void update(const SourcesCardModel& model, const Text& text);

 private:
  struct Row {
    QLabel* symbol;
    QLabel* title;
    QLabel* status;
    QLabel* description;
  };
  Row addRow();
  static void updateRow(const Row& row, const SourceRowModel& model, const Text& text);

  Row microphone_;
  Row applicationAudio_;
  QLabel* detail_;
};

// The first-run microphone step. `proceed` sends continueOnboarding; `recheck` reads the
// microphone again.
class SetupCard final : public SectionCard {
 public:
  SetupCard(std::function<void()> proceed, std::function<void()> recheck);
  void update(const SetupViewModel& model, const Text& text);

 private:
  QWidget* checking_;
  QLabel* checkingText_;
  QLabel* intro_;
  QLabel* explanation_;
  QLabel* recovery_;
  QWidget* waiting_;
  QLabel* waitingText_;
  QPushButton* proceed_;
  QPushButton* recheck_;
};

// The recent recordings: a header with the count and the upload-all button, then the empty
// state or one row per recording in a box that scrolls from four rows on. Rows are kept by
// recording and updated in place, so the box keeps its scroll position.
class RecentRecordingsCard final : public CardFrame {
 public:
  explicit RecentRecordingsCard(Send send);
  void update(const RecentRecordingsModel& model, const Text& text);
  QScrollArea* scrollArea() const;

 private:
  class Row;
  class RowsBox;

  Send send_;
  QLabel* title_;
  QLabel* count_;
  QWidget* countFrame_;
  QPushButton* uploadAll_;
  QWidget* empty_;
  QLabel* emptyText_;
  QLabel* retention_;
  RowsBox* scroll_;
  QVBoxLayout* rows_;
  std::map<std::string, Row*> rowsByID_;
};

// The small cards whose content is built again when their model changes.
QWidget* buildPermissionCard(const PermissionCardModel& model, const Text& text, const Send& send);
QWidget* buildMeetingPickerCard(const std::vector<MenuActionRowModel>& choices, const Text& text, const Send& send);
QWidget* buildMeetingLoadingCard(const Text& text);
QWidget* buildPairingProgressCard(const Text& text, const std::function<void()>& cancel);
// One action row per model row, each sending its intent.
QWidget* buildActionRows(const std::vector<MenuActionRowModel>& rows, const Text& text, const Send& send);

}  // namespace lw::qtview
