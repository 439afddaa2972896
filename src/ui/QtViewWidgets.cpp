/*
 * Provides the widgets and helpers the companion views are built from, and the header row of the
 * companion window. Colours travel through the palette: applyCompanionAppearance sets it on a
 * window, and the painted widgets read it again at each paint instead of storing most colours.
 * Hover handlers and setters only change a field and request a repaint; the look is worked out in
 * paintEvent. CompanionWindowHeader::render compares a fresh model and the language with what is
 * built, and only on a difference clears the row and builds it again.
 */
#include "ui/QtViewWidgets.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEnterEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "ui/AppLocalization.h"
#include "ui/CompanionViews.h"
#include "ui/MenuCardsModel.h"
#include "ui/UserIntentSink.h"

namespace lw {
namespace qtview {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Lightness runs from 0 to 255, so a window colour of 127 counts as dark and 128 as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// Picks the dark or light variant from the palette's own window colour, so a widget matches the
// window it sits in.
QColor color(PaletteColor which, const QPalette& palette) {
  const RgbColor rgb = paletteColor(which, isDark(palette));
  return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green), static_cast<float>(rgb.blue));
}

// Borrows the placeholder role for dimmed text; applyCompanionAppearance gives that role its dim
// colour.
QColor secondary(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(true);
  return label;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  QFont font = label->font();
  // Relative to the inherited size: a 10 point font becomes 8.5 points.
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// Doubles each ampersand, as "&&" is how Qt writes a literal one: "A & B" becomes "A && B".
QString buttonTitle(const QString& text) {
  QString escaped = text;
  return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString symbolGlyph(const std::string& symbol) {
  // Glyphs the DejaVu fonts carry, one per symbol name the models use.
  static const std::pair<const char*, const char*> kGlyphs[] = {
      {"xmark", "\u2715"},
      {"calendar", "\u25a6"},
      {"slider.horizontal.3", "\u2630"},
      {"arrow.clockwise", "\u21bb"},
      {"square.and.arrow.up", "\u21e7"},
      {"trash", "\u2716"},
      {"mic", "\u25cf"},
      {"speaker.wave.2", "\u266a"},
      {"waveform", "\u223f"},
      {"exclamationmark.circle", "\u26a0"},
      {"checkmark.circle.fill", "\u2714"},
  };
  // The names must match exactly; a name not in the table falls through to a bullet.
  for (const auto& [name, glyph] : kGlyphs) {
    if (symbol == name) return QString::fromUtf8(glyph);
  }
  return QStringLiteral("\u2022");
}

void setLabelText(QLabel& label, const QString& text) {
  if (label.text() != text) label.setText(text);
}

void setButtonTitle(QAbstractButton& button, const QString& title) {
  if (button.text() != title) button.setText(title);
}

// Compares with isHidden() rather than isVisible(), since a shown child of a hidden parent is not
// visible either and would be set again on each update.
void setShown(QWidget& widget, bool shown) {
  // A child never shown or hidden explicitly follows its parent: it is told either way once.
  if (!widget.testAttribute(Qt::WA_WState_ExplicitShowHide) || widget.isHidden() == shown) widget.setVisible(shown);
}

// Takes the items out one by one until none is left. Widgets are hidden at once but deleted later,
// from the event loop, because the call may come from a click on one of them. A nested layout is
// emptied first and then deleted as the item itself; a spacer is just deleted.
void clearLayout(QLayout& layout) {
  while (QLayoutItem* item = layout.takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    } else if (QLayout* child = item->layout()) {
      clearLayout(*child);
    }
    delete item;
  }
}

CardFrame::CardFrame(double radius, QWidget* parent) : QFrame(parent), radius_(radius) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void CardFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen one pixel wide is centred on its path, so half a pixel of inset keeps the whole border
  // inside the widget and crisp on the straight edges.
  const QRectF inside = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor border = palette().color(QPalette::WindowText);
  border.setAlphaF(0.09f);
  painter.setPen(QPen(border, 1));
  painter.setBrush(palette().color(QPalette::Base));
  painter.drawRoundedRect(inside, radius_, radius_);
}

// The opacity is applied at paint time, so the fill follows a change of palette.
TintedFrame::TintedFrame(double radius, double opacity, Tint tint, QWidget* parent)
    : QFrame(parent), radius_(radius), opacity_(opacity), tint_(tint) {}

void TintedFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = tint_ == Tint::accent ? color(PaletteColor::accent, palette()) : palette().color(QPalette::WindowText);
  fill.setAlphaF(static_cast<float>(opacity_));
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  // Limits the radius to half the shorter side, so a large one gives a pill: a frame of 40 x 20
  // with radius 18 is drawn with radius 10.
  const double radius = std::min(radius_, std::min(width(), height()) / 2.0);
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

// Adding the label to the layout makes the frame its parent. The frame itself starts without a
// parent, so the caller has to place it in a layout or own it.
TintedFrame* tintedLabel(QLabel* label, double radius, double opacity, int horizontal, int vertical) {
  auto* frame = new TintedFrame(radius, opacity);
  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(horizontal, vertical, horizontal, vertical);
  layout->addWidget(label);
  return frame;
}

// Width and height are both fixed to the diameter, which makes the ellipse painted below a circle.
Dot::Dot(const QColor& color, int diameter, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(diameter, diameter);
}

void Dot::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(rect()));
}

// Sets both roles, so a label made by captionLabel, which draws in the placeholder role, changes
// too. These colours now belong to the label itself: a later palette change on its window does not
// replace them, and the caller has to set the colour again.
void setTextColor(QLabel& label, const QColor& color) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::PlaceholderText, color);
  label.setPalette(palette);
  label.setForegroundRole(QPalette::WindowText);
}

// The title is the first item of the same layout that content() returns, so what callers append
// lands below it.
SectionCard::SectionCard() {
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(20, 20, 20, 20);
  content_->setSpacing(16);
  title_ = plainLabel(QString());
  QFont font = title_->font();
  font.setWeight(QFont::Medium);
  title_->setFont(font);
  content_->addWidget(title_);
}

void SectionCard::setTitle(const QString& title) {
  setLabelText(*title_, title);
  title_->setAccessibleName(title);
}

// The title is never painted: it serves as the tooltip and as the name for assistive tools, while
// the button draws just the glyph.
IconButton::IconButton(const QString& title, const std::string& symbol, QWidget* parent)
    : QAbstractButton(parent), glyph_(symbolGlyph(symbol)) {
  setAccessibleName(title);
  setToolTip(title);
  setFixedSize(36, 36);
  setCursor(Qt::PointingHandCursor);
}

QSize IconButton::sizeHint() const { return {36, 36}; }

// Compares glyphs, not names, so two names that both fall back to the bullet cause no repaint.
void IconButton::setSymbol(const std::string& symbol) {
  const QString glyph = symbolGlyph(symbol);
  if (glyph == glyph_) return;
  glyph_ = glyph;
  update();
}

void IconButton::setTitle(const QString& title) {
  if (accessibleName() != title) setAccessibleName(title);
  if (toolTip() != title) setToolTip(title);
}

// The flag is an input to paintEvent, so each change needs an update(); leaveEvent mirrors this.
void IconButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void IconButton::paintEvent(QPaintEvent*) {
  const IconButtonLook look = iconButtonLook(isEnabled(), hovered_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Set before anything is drawn, so it scales the highlight as well as the glyph: at 0.5 the
  // highlight's 0.12 comes out as 0.06.
  painter.setOpacity(look.opacity);
  const QColor accent = color(PaletteColor::accent, palette());
  if (look.showsHighlight) {
    QColor tint = accent;
    tint.setAlphaF(0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(QRectF(rect()), 9, 9);
  }
  QFont font = painter.font();
  font.setPixelSize(15);
  font.setWeight(QFont::Medium);
  painter.setFont(font);
  painter.setPen(look.usesAccent ? accent : secondary(palette()));
  painter.drawText(rect(), Qt::AlignCenter, glyph_);
}

// The title is stored as the button's text, which sizeHint measures and paintEvent draws; the hint
// appears as the tooltip and the accessible description.
ActionRow::ActionRow(const QString& title, const QString& hint, bool destructive, QWidget* parent)
    : QAbstractButton(parent), destructive_(destructive) {
  setText(title);
  setAccessibleName(title);
  setAccessibleDescription(hint);
  setToolTip(hint);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ActionRow::sizeHint() const {
  const QFontMetrics metrics(font());
  // The extra 16 and 10 are the margins paintEvent leaves around the text, 8 at each side and 5
  // above and below. A font 17 high gives max(22, 17) + 10 = 32, one 26 high gives 36.
  return {metrics.horizontalAdvance(text()) + 16, std::max(22, metrics.height()) + 10};
}

void ActionRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ActionRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void ActionRow::paintEvent(QPaintEvent*) {
  using Color = MenuRowLook::Color;
  // Hover, focus and press are read afresh here, and menuRowLook alone decides which of them wins.
  const MenuRowLook look = menuRowLook(destructive_, hovered_, hasFocus(), isDown());
  const QColor accent = palette().color(QPalette::Highlight);
  auto resolve = [&](Color c) {
    switch (c) {
      case Color::primary:
        return palette().color(QPalette::WindowText);
      case Color::accent:
        return accent;
      case Color::red:
        return QColor(Qt::red);
      case Color::clear:
        return QColor(Qt::transparent);
    }
    return QColor(Qt::transparent);
  };
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Clear has to be skipped, not painted: setAlphaF replaces the alpha, so transparent, which is
  // black with alpha 0, would turn into a black tint.
  if (look.background != Color::clear) {
    QColor background = resolve(look.background);
    background.setAlphaF(static_cast<float>(look.backgroundOpacity));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  painter.setPen(resolve(look.foreground));
  // These insets have to stay in step with the margins in sizeHint, or the text gets clipped.
  painter.drawText(rect().adjusted(8, 5, -8, -5), Qt::AlignLeft | Qt::AlignVCenter, text());
}

namespace {

// The connected mark beside the brand: drawn here, as the application ships no image for it.
class BrandMark : public QWidget {
 public:
  // The fixed size fits the insets below: of 28 pixels, the accent disc takes 26 and the white dot
  // in its middle 8.
  BrandMark() { setFixedSize(28, 28); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(PaletteColor::accent, palette()));
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(rect()).adjusted(10, 10, -10, -10));
  }
};

}  // namespace

}  // namespace qtview

using namespace qtview;

// Once the application has terminated, intents are dropped silently; the caller is not told.
void sendUserIntent(UserIntentSink& sink, const UserIntent& intent) {
  if (sink.applicationHasTerminated()) return;
  sink.send(intent);
}

// Starts from the window's present palette and replaces the roles set here, leaving others as they
// are. Child widgets inherit the result, CardFrame fills itself with Base, and isDark judges the
// appearance by Window, so these roles have to change together.
void applyCompanionAppearance(QWidget& window, bool dark) {
  QPalette palette = window.palette();
  const RgbColor background = paletteColor(PaletteColor::windowBackground, dark);
  const QColor windowColor = QColor::fromRgbF(static_cast<float>(background.red), static_cast<float>(background.green),
                                              static_cast<float>(background.blue));
  const QColor text = dark ? QColor(235, 235, 235) : QColor(29, 29, 31);
  const QColor card = dark ? QColor(40, 40, 42) : QColor(255, 255, 255);
  const QColor dim = dark ? QColor(152, 152, 157) : QColor(110, 110, 115);
  palette.setColor(QPalette::Window, windowColor);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, card);
  palette.setColor(QPalette::AlternateBase, card);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, dark ? QColor(58, 58, 60) : QColor(236, 236, 238));
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::PlaceholderText, dim);
  palette.setColor(QPalette::ToolTipBase, card);
  palette.setColor(QPalette::ToolTipText, text);
  // Must follow the calls above: setColor without a group writes all groups, and would overwrite
  // these disabled colours.
  palette.setColor(QPalette::Disabled, QPalette::WindowText, dim);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, dim);
  palette.setColor(QPalette::Disabled, QPalette::Text, dim);
  window.setPalette(palette);
  // Without this, a window that is really a child widget would not paint the new background
  // itself.
  window.setAutoFillBackground(true);
}

// Holds the header's state and owns its widget, and with it the buttons and shortcuts. The
// localization is kept by reference, so it must outlive the header. The shortcuts are QPointers,
// which turn null should Qt delete one first.
struct CompanionWindowHeader::Private {
  const AppLocalization& localization;
  std::function<void()> presentSettings;
  std::function<void()> closeSettings;
  OpenURL openURL;
  std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
  QHBoxLayout* layout = nullptr;
  std::vector<QPointer<QShortcut>> shortcuts;
  // What is built, and the address the meetings button opens when clicked.
  std::optional<std::pair<WindowHeaderModel, AppLanguagePreference>> shown;
  std::optional<std::string> meetingsURL;

  Private(const AppLocalization& l, std::function<void()> present, std::function<void()> close, OpenURL open)
      : localization(l), presentSettings(std::move(present)), closeSettings(std::move(close)), openURL(std::move(open)) {}
};

CompanionWindowHeader::CompanionWindowHeader(const AppLocalization& localization, std::function<void()> presentSettings,
                                             std::function<void()> closeSettings, OpenURL openURL)
    : d_(std::make_unique<Private>(localization, std::move(presentSettings), std::move(closeSettings),
                                   std::move(openURL))) {
  d_->layout = new QHBoxLayout(d_->widget.get());
  d_->layout->setContentsMargins(20, 18, 20, 8);
  d_->layout->setSpacing(12);
}

CompanionWindowHeader::~CompanionWindowHeader() = default;

QWidget* CompanionWindowHeader::widget() const { return d_->widget.get(); }

void CompanionWindowHeader::render(bool showsSettings, bool settingsAvailable,
                                   const std::optional<std::string>& meetingsURL) {
  // Stored before the early return below: the button reads the address when clicked, so a new one
  // takes effect even if nothing is built again.
  d_->meetingsURL = meetingsURL;
  const WindowHeaderModel model = windowHeaderModel(showsSettings, settingsAvailable, meetingsURL);
  // Part of the comparison because the model carries text keys, not texts: a change of language
  // alone leaves the model equal.
  const AppLanguagePreference language = d_->localization.effectiveLanguage();
  // Built again only when it shows something else: a button keeps its focus and hover.
  if (d_->shown && d_->shown->first == model && d_->shown->second == language) return;
  d_->shown.emplace(model, language);
  clearLayout(*d_->layout);
  // Shortcuts are children of the widget, not items of the layout, so clearLayout does not reach
  // them. They are deleted at once, since an old and a new one on the same keys would be ambiguous
  // to Qt and neither would fire as usual.
  for (auto& shortcut : d_->shortcuts) delete shortcut.data();
  d_->shortcuts.clear();
  auto text = [this](const std::string& key) { return qt(d_->localization.string(key)); };
  if (model.showsBrand) {
    d_->layout->addWidget(new BrandMark());
    QLabel* brand = plainLabel(QStringLiteral("Lumenwarden"));
    QFont font = brand->font();
    font.setPixelSize(17);
    font.setBold(true);
    brand->setFont(font);
    brand->setWordWrap(false);
    d_->layout->addWidget(brand);
    auto* rule = new QFrame();
    rule->setFrameShape(QFrame::VLine);
    rule->setFixedSize(1, 20);
    d_->layout->addWidget(rule);
    QLabel* companion = plainLabel(QStringLiteral("Companion"));
    companion->setForegroundRole(QPalette::PlaceholderText);
    companion->setWordWrap(false);
    d_->layout->addWidget(companion);
    d_->layout->addStretch(1);
  } else {
    QLabel* title = plainLabel(text(model.titleKey));
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    title->setWordWrap(false);
    d_->layout->addWidget(title);
    d_->layout->addStretch(1);
  }
  // A layout of its own, so the buttons sit 4 apart while the rest of the row keeps 12. The
  // stretch added before it pushes them to the far end.
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(4);
  for (const WindowHeaderButton& button : model.buttons) {
    auto* icon = new IconButton(text(button.titleKey), button.symbol);
    // Named by the key, so the button can be found whatever the language.
    icon->setObjectName(qt(button.titleKey));
    icon->setEnabled(button.enabled);
    if (!button.accessibilityHintKey.empty()) icon->setAccessibleDescription(text(button.accessibilityHintKey));
    std::function<void()> action;
    switch (button.action) {
      case WindowHeaderButton::Action::openMeetings:
        action = [this] {
          if (d_->meetingsURL) d_->openURL(*d_->meetingsURL);
        };
        break;
      case WindowHeaderButton::Action::presentSettings:
        action = d_->presentSettings;
        break;
      case WindowHeaderButton::Action::closeSettings:
        action = d_->closeSettings;
        break;
    }
    // With the icon as context, the connection ends when the icon is deleted.
    QObject::connect(icon, &QAbstractButton::clicked, icon, action);
    if (!button.shortcut.empty()) {
      // Its parent is the header widget and its context the window, so the keys work wherever the
      // focus is in that window.
      auto* shortcut = new QShortcut(QKeySequence(qt(button.shortcut)), d_->widget.get());
      shortcut->setContext(Qt::WindowShortcut);
      QObject::connect(shortcut, &QShortcut::activated, icon, [icon] {
        // Goes through click(), so the keys run the same action as the mouse, and nothing happens
        // while the button is disabled.
        if (icon->isEnabled()) icon->click();
      });
      d_->shortcuts.emplace_back(shortcut);
    }
    buttons->addWidget(icon);
  }
  d_->layout->addLayout(buttons);
}

}  // namespace lw
