#pragma once

// Private to the Qt views of this folder: the widgets the dashboard, settings and setup views
// share. Included by their .cpp files only, so Qt stays out of every other header.

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <functional>
#include <string>

#include "ui/CompanionAppearance.h"

class QBoxLayout;
class QLayout;

namespace lw::qtview {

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

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// Sets the colour a label's text is drawn in.
void setTextColor(QLabel& label, const QColor& color);

// A titled card: the title, then the children 16 apart.
CardFrame* makeSection(const QString& title, QBoxLayout** content);

// A round 36 x 36 button of one symbol; accent and tinted while hovered and enabled.
class IconButton : public QAbstractButton {
 public:
  IconButton(const QString& title, const std::string& symbol, QWidget* parent = nullptr);
  QSize sizeHint() const override;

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

}  // namespace lw::qtview

#include "core/Time.h"
#include "state/AppPresentation.h"
#include "ui/DashboardCardsModel.h"
#include "ui/MenuCardsModel.h"

namespace lw {
class AppLocalization;
struct ViewContext;
struct SetupViewModel;
}  // namespace lw

namespace lw::qtview {

using Send = std::function<void(const UserIntent&)>;
using Text = std::function<QString(const std::string&)>;

// The record button, the clock, the status pill and the hint; the clock ticks by itself while a
// recording runs.
QWidget* buildRecorderCard(const RecorderCardModel& model, std::function<std::optional<WallDate>()> startedAt,
                           std::function<WallDate()> now, const Text& text, const Send& send);
QWidget* buildSourcesCard(const SourcesCardModel& model, const Text& text);
QWidget* buildPermissionCard(const PermissionCardModel& model, const Text& text, const Send& send);
QWidget* buildMeetingPickerCard(const std::vector<MenuActionRowModel>& choices, const Text& text, const Send& send);
QWidget* buildMeetingLoadingCard(const Text& text);
QWidget* buildPairingProgressCard(const Text& text, const std::function<void()>& cancel);
QWidget* buildSetupCard(const SetupViewModel& model, const Text& text, const std::function<void()>& proceed);

}  // namespace lw::qtview
