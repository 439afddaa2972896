// The dashboard's cards: the recorder, the sources, the first-run setup and the small cards the
// state inserts. The first three are built once and updated in place.

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "ui/QtViewWidgets.h"
#include "ui/SettingsModel.h"

namespace lw::qtview {
namespace {

// These two stay the same in the light and dark appearance, whereas the ring, the disc and the
// grey dot take their colours from the palette.
const QColor kGreen(52, 199, 89);
const QColor kOrange(255, 149, 0);

// The big round button: a ring, the accent disc, and the stop square or the cancel cross.
class RecordButton : public QAbstractButton {
 public:
  RecordButton() { setFixedSize(84, 84); }
  QSize sizeHint() const override { return {84, 84}; }
  void setGlyph(RecorderCardModel::Glyph glyph) {
    // State updates arrive far more often than the glyph changes, so an unchanged glyph asks for
    // no repaint.
    if (glyph == glyph_) return;
    glyph_ = glyph;
    update();
  }

 protected:
  // Only the circle reacts, not the corners of the square widget. The centre is (42, 42), so a
  // press at (5, 5) is about 52 away, beyond the radius of 42, and is ignored. The radius is half
  // the fixed size of 84 and must change with it.
  bool hitButton(const QPoint& pos) const override {
    const QPointF centre = QRectF(rect()).center();
    return std::hypot(pos.x() - centre.x(), pos.y() - centre.y()) <= 42;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    QColor ring = secondary(palette());
    ring.setAlphaF(0.3f);
    painter.setPen(QPen(ring, 3));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its outline, so a 3 wide stroke needs an inset of 1.5 to stay inside the
    // widget. It covers 0 to 3 from the edge; the disc starts at 10, which leaves a gap of 7 and a
    // disc 64 across.
    painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(PaletteColor::accent, palette()));
    painter.drawEllipse(QRectF(rect()).adjusted(10, 10, -10, -10));
    const QPointF centre = QRectF(rect()).center();
    switch (glyph_) {
      case RecorderCardModel::Glyph::stopSquare:
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(centre.x() - 11, centre.y() - 11, 22, 22), 3, 3);
        break;
      case RecorderCardModel::Glyph::cross: {
        // The disc was filled without a pen, so the cross has to set its own; the round caps
        // extend each arm slightly past its end point.
        painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(centre + QPointF(-8, -8), centre + QPointF(8, 8));
        painter.drawLine(centre + QPointF(8, -8), centre + QPointF(-8, 8));
        break;
      }
      case RecorderCardModel::Glyph::none:
        break;
    }
  }

 private:
  RecorderCardModel::Glyph glyph_ = RecorderCardModel::Glyph::none;
};

// Takes over the layout, and with it the widgets already added, which become children of the card.
// The card itself has no parent yet: the caller has to place it in a layout or delete it.
QWidget* smallCard(QLayout* content) {
  auto* card = new TintedFrame(8, 0.06);
  card->setLayout(content);
  content->setContentsMargins(10, 10, 10, 10);
  return card;
}

QProgressBar* spinner() {
  auto* bar = new QProgressBar();
  // An empty range puts the bar in its busy state, moving without a percentage, so no value is
  // ever set.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(80);
  bar->setMaximumHeight(8);
  return bar;
}

// A spinner beside a caption, one accessible element named by the caption.
QWidget* progressLine(QLabel** caption) {
  // The caption is handed back through the pointer so that the caller can set its text later. The
  // line owns the label, so the pointer is good only as long as the line lives.
  auto* line = new QWidget();
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(spinner());
  *caption = captionLabel(QString());
  row->addWidget(*caption, 1);
  return line;
}

QWidget* actionRow(const MenuActionRowModel& row, const Text& text, const Send& send) {
  auto* button = new ActionRow(text(row.titleKey), text(row.hintKey), false);
  // The sink function and the intent are copied into the handler, so neither the model nor the
  // caller's reference has to outlive this call.
  QObject::connect(button, &QAbstractButton::clicked, button, [send, intent = row.intent] { send(intent); });
  return button;
}

}  // namespace

// Recorder

RecorderCard::RecorderCard(std::function<std::optional<WallDate>()> startedAt, std::function<WallDate()> now,
                           Send send)
    : startedAt_(std::move(startedAt)), now_(std::move(now)), send_(std::move(send)) {
  setObjectName(QStringLiteral("recorderCard"));
  auto* row = new QHBoxLayout(this);
  row->setSpacing(24);
  row->setContentsMargins(0, 8, 0, 8);

  auto* button = new RecordButton();
  button->setObjectName(QStringLiteral("recordButton"));
  // Wired once for the life of the card: the intent is read at the moment of the click, so the
  // button sends whatever the last update stored, and nothing if that update left it empty.
  QObject::connect(button, &QAbstractButton::clicked, this, [this] {
    if (intent_) send_(*intent_);
  });
  auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+R")), this);
  shortcut->setContext(Qt::WindowShortcut);
  QObject::connect(shortcut, &QShortcut::activated, button, [button] {
    // Going through click() gives the key the same path as the mouse. The checks keep Ctrl+R from
    // acting when the button is disabled or out of sight.
    if (button->isEnabled() && button->isVisible()) button->click();
  });
  button_ = button;
  row->addWidget(button, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout();
  column->setSpacing(10);
  clock_ = plainLabel(QString());
  clock_->setObjectName(QStringLiteral("recorderClock"));
  clock_->setWordWrap(false);
  QFont clockFont = clock_->font();
  clockFont.setPixelSize(36);
  clockFont.setWeight(QFont::ExtraLight);
  clockFont.setStyleHint(QFont::Monospace);
  clock_->setFont(clockFont);
  // Only configured here. Starting is left to syncTimer, which also needs to know whether the card
  // is visible.
  timer_.setInterval(1000);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  column->addWidget(clock_);

  auto* pill = new TintedFrame(12, 0.06);
  pill->setObjectName(QStringLiteral("statusPill"));
  auto* pillRow = new QHBoxLayout(pill);
  pillRow->setContentsMargins(10, 4, 10, 4);
  pillRow->setSpacing(6);
  dot_ = new Dot(secondary(palette()), 7);
  pillRow->addWidget(dot_);
  status_ = plainLabel(QString());
  status_->setWordWrap(false);
  pillRow->addWidget(status_);
  column->addWidget(pill, 0, Qt::AlignLeft);
  hint_ = captionLabel(QString());
  column->addWidget(hint_);
  shortcut_ = captionLabel(QString());
  shortcut_->setObjectName(QStringLiteral("recordShortcut"));
  column->addWidget(shortcut_);
  row->addLayout(column, 1);
}

// Works out the elapsed time from the start and the current time instead of counting ticks, so
// late or skipped ticks, such as those missed while hidden, add no error.
void RecorderCard::tick() { setLabelText(*clock_, qt(formatRecorderElapsedTime(startedAt_(), now_()))); }

// A window closed to the tray would otherwise lay out and draw the clock every second of every
// recording for nobody.
void RecorderCard::syncTimer() {
  if (clockTicks_ && isVisible()) {
    // Starting an active QTimer begins its interval again, so updates arriving every 400 ms would
    // keep the one second tick from ever firing.
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
}

void RecorderCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The clock has stood still while hidden; without this it would show the old time until the
  // first tick, a second later.
  tick();
  syncTimer();
}

void RecorderCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Stops the timer directly instead of through syncTimer, because a window minimised by the
  // desktop still counts as visible to Qt when this event arrives.
  timer_.stop();
}

void RecorderCard::update(const RecorderCardModel& model, const Text& text) {
  intent_ = model.intent;
  // The cast holds because the constructor stores nothing but a RecordButton in this pointer.
  static_cast<RecordButton*>(button_)->setGlyph(model.glyph);
  button_->setEnabled(model.enabled);
  button_->setAccessibleName(text(model.accessibilityLabelKey));
  button_->setAccessibleDescription(text(model.accessibilityHintKey));
  clock_->setAccessibleName(text("recording.status.duration"));
  // Runs even when the clock is not ticking, so that a recording that has just started or ended
  // shows its right time at once.
  tick();
  // Must be stored before syncTimer, which reads it to decide between starting and stopping.
  clockTicks_ = model.clockTicks;
  syncTimer();
  dot_->setColor(model.statusDotIsGreen ? kGreen : secondary(palette()));
  setLabelText(*status_, text(model.statusKey));
  setLabelText(*hint_, text(model.hintKey));
  setLabelText(*shortcut_, text("dashboard.recordShortcut"));
  setShown(*shortcut_, model.showsShortcut);
}

// Sources

SourcesCard::SourcesCard() {
  setObjectName(QStringLiteral("sourcesCard"));
  // addRow appends to the card's content, so the order of these calls is the order on screen:
  // microphone, divider, application audio, detail.
  microphone_ = addRow();
  auto* divider = new TintedFrame(0, 0.12);
  divider->setFixedHeight(1);
  content().addWidget(divider);
  applicationAudio_ = addRow();
  detail_ = captionLabel(QString());
  content().addWidget(detail_);
}

// Builds one row with empty labels and returns pointers to the ones that change. The widgets
// belong to the card, so the returned struct can be copied freely and must not delete them.
SourcesCard::Row SourcesCard::addRow() {
  Row row{};
  auto* line = new QHBoxLayout();
  line->setSpacing(14);
  row.symbol = plainLabel(QString());
  // A fixed width keeps the titles of both rows aligned, however wide their symbols are.
  row.symbol->setFixedWidth(22);
  line->addWidget(row.symbol, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(10);
  auto* titleRow = new QHBoxLayout();
  row.title = plainLabel(QString());
  QFont font = row.title->font();
  font.setBold(true);
  row.title->setFont(font);
  titleRow->addWidget(row.title, 1);
  row.status = captionLabel(QString());
  row.status->setObjectName(QStringLiteral("trackStatus"));
  titleRow->addWidget(row.status);
  column->addLayout(titleRow);
  row.description = plainLabel(QString());
  row.description->setForegroundRole(QPalette::PlaceholderText);
  // The label is wrapped in a tinted box, but the row keeps pointing at the label itself, so
  // updateRow changes the text without touching the box.
  column->addWidget(tintedLabel(row.description, 7, 0.04, 10, 10));
  line->addLayout(column, 1);
  content().addLayout(line);
  return row;
}

void SourcesCard::updateRow(const Row& row, const SourceRowModel& model, const Text& text) {
  setLabelText(*row.symbol, symbolGlyph(model.symbol));
  setLabelText(*row.title, text(model.titleKey));
  // Without a track status the label is hidden and keeps its old text and colour; both are set
  // again before it has anything new to say.
  setShown(*row.status, model.trackStatusKey.has_value());
  if (model.trackStatusKey) {
    setLabelText(*row.status, text(*model.trackStatusKey));
    setTextColor(*row.status, model.trackStatusIsHealthy ? kGreen : kOrange);
  }
  setLabelText(*row.description, text(model.descriptionKey));
}

void SourcesCard::update(const SourcesCardModel& model, const Text& text) {
  setTitle(text(model.titleKey));
  updateRow(microphone_, model.microphone, text);
  updateRow(applicationAudio_, model.applicationAudio, text);
  setLabelText(*detail_, text(model.detailKey));
}

// Setup

SetupCard::SetupCard(std::function<void()> proceed, std::function<void()> recheck) {
  setObjectName(QStringLiteral("setupCard"));
  // Every part is created here, in its order from top to bottom, and stays for the life of the
  // card; update only decides which parts are shown.
  checking_ = progressLine(&checkingText_);
  checking_->setObjectName(QStringLiteral("setup.checking"));
  content().addWidget(checking_);
  intro_ = plainLabel(QString());
  content().addWidget(intro_);
  explanation_ = plainLabel(QString());
  explanation_->setForegroundRole(QPalette::PlaceholderText);
  content().addWidget(explanation_);
  recovery_ = plainLabel(QString());
  recovery_->setForegroundRole(QPalette::PlaceholderText);
  content().addWidget(recovery_);
  waiting_ = progressLine(&waitingText_);
  waiting_->setObjectName(QStringLiteral("permissions.requesting.waiting"));
  content().addWidget(waiting_);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  proceed_ = new QPushButton();
  proceed_->setObjectName(QStringLiteral("continueOnboarding"));
  proceed_->setDefault(true);
  proceed_->setMinimumHeight(32);
  QObject::connect(proceed_, &QAbstractButton::clicked, this, std::move(proceed));
  buttons->addWidget(proceed_);
  recheck_ = new QPushButton();
  recheck_->setObjectName(QStringLiteral("recheckMicrophone"));
  recheck_->setMinimumHeight(32);
  QObject::connect(recheck_, &QAbstractButton::clicked, this, std::move(recheck));
  buttons->addWidget(recheck_);
  // The stretch takes up the spare width, so the buttons stay on the left, also when one of them
  // is hidden.
  buttons->addStretch(1);
  content().addLayout(buttons);
}

// The checking state overrides all the others: while it lasts, only the title and the checking
// line are shown. With both checking and showsRecovery set, for example, the recovery text stays
// hidden until checking ends.
void SetupCard::update(const SetupViewModel& model, const Text& text) {
  setTitle(text(model.titleKey));
  setShown(*checking_, model.checking);
  // Texts are set whether or not their part is visible, so a part that appears later already has
  // its wording in the current language.
  setLabelText(*checkingText_, text("setup.checking"));
  checking_->setAccessibleName(text("setup.checking"));
  for (QWidget* item : {static_cast<QWidget*>(intro_), static_cast<QWidget*>(explanation_)}) {
    setShown(*item, !model.checking);
  }
  setLabelText(*intro_, text("setup.microphone.intro"));
  setLabelText(*explanation_, text("setup.systemAudio.explanation"));
  setShown(*recovery_, !model.checking && model.showsRecovery);
  setLabelText(*recovery_, text("setup.microphone.recovery"));
  setShown(*waiting_, !model.checking && model.showsWaiting);
  setLabelText(*waitingText_, text("permissions.requesting.waiting"));
  waiting_->setAccessibleName(text("permissions.requesting.waiting"));
  setShown(*proceed_, !model.checking && model.buttonTitleKey.has_value());
  // The key is optional and may only be read when present. Without it the button is hidden, so the
  // title left from before is not seen.
  if (model.buttonTitleKey) setButtonTitle(*proceed_, buttonTitle(text(*model.buttonTitleKey)));
  proceed_->setEnabled(model.buttonEnabled);
  setShown(*recheck_, !model.checking && model.showsRecheck);
  setButtonTitle(*recheck_, buttonTitle(text("setup.microphone.recheck")));
  recheck_->setEnabled(model.recheckEnabled);
  // Without the continue button, checking again is what Return does.
  recheck_->setDefault(!model.buttonTitleKey.has_value());
}

// The small cards

QWidget* buildPermissionCard(const PermissionCardModel& model, const Text& text, const Send& send) {
  // The card is built from the model in one go and keeps no link to it, so a changed model needs a
  // new card.
  auto* column = new QVBoxLayout();
  column->setSpacing(8);
  QLabel* title = plainLabel(text("permissions.explanation.title"));
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  column->addWidget(title);
  column->addWidget(captionLabel(text("permissions.explanation.message")));
  if (model.showsRequestProgress) {
    // Filled in by progressLine, and only then given its text; the waiting line owns the label.
    QLabel* caption = nullptr;
    QWidget* waiting = progressLine(&caption);
    waiting->setObjectName(QStringLiteral("permissionWaiting"));
    waiting->setAccessibleName(text("permissions.requesting.waiting"));
    caption->setText(text("permissions.requesting.waiting"));
    column->addWidget(waiting);
  }
  // The rows follow the model's order; with none, the card ends after the message or the waiting
  // line.
  for (const MenuActionRowModel& row : model.rows) column->addWidget(actionRow(row, text, send));
  QWidget* card = smallCard(column);
  card->setObjectName(QStringLiteral("permissionCard"));
  return card;
}

QWidget* buildMeetingPickerCard(const std::vector<MenuActionRowModel>& choices, const Text& text, const Send& send) {
  auto* column = new QVBoxLayout();
  column->setSpacing(8);
  QLabel* title = plainLabel(text("associated.picker.meetingTitle"));
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  column->addWidget(title);
  column->addWidget(captionLabel(text("associated.picker.meetingDetail")));
  for (const MenuActionRowModel& choice : choices) {
    // The meeting's label comes from the server: shown as written, with no mnemonic read into it.
    auto* button = new QPushButton(buttonTitle(qt(choice.titleKey)));
    // The hint is still a key to look up, unlike titleKey, which here holds the finished label.
    button->setAccessibleDescription(text(choice.hintKey));
    QObject::connect(button, &QAbstractButton::clicked, button, [send, intent = choice.intent] { send(intent); });
    column->addWidget(button);
  }
  QWidget* card = smallCard(column);
  card->setObjectName(QStringLiteral("meetingPicker"));
  card->setAccessibleName(text("associated.picker.meetingTitle"));
  return card;
}

QWidget* buildMeetingLoadingCard(const Text& text) {
  auto* line = new QHBoxLayout();
  line->setSpacing(8);
  // The spinner and caption are put straight into this layout, since smallCard needs a layout to
  // take over and not a finished widget like the one progressLine returns.
  line->addWidget(spinner());
  line->addWidget(captionLabel(text("associated.picker.meetingLoading")), 1);
  QWidget* card = smallCard(line);
  card->setObjectName(QStringLiteral("meetingLoading"));
  card->setAccessibleName(text("associated.picker.meetingLoading"));
  return card;
}

QWidget* buildPairingProgressCard(const Text& text, const std::function<void()>& cancel) {
  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("pairingProgress"));
  card->setAccessibleName(text("connection.pairing"));
  auto* line = new QHBoxLayout(card);
  // Without a tinted frame around it, the line needs no inner margins and lines up with the edges
  // of its surroundings.
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(spinner());
  line->addWidget(captionLabel(text("connection.pairing")), 1);
  auto* button = new QPushButton(buttonTitle(text("action.cancel")));
  // The connection stores its own copy of the function, so the reference needs to be valid only
  // during this call.
  QObject::connect(button, &QAbstractButton::clicked, button, cancel);
  line->addWidget(button);
  return card;
}

// Stacks the rows without a frame or title. An empty list still gives a widget, just with nothing
// in it, so the caller gets no null; as with the cards, it has no parent until it is placed.
QWidget* buildActionRows(const std::vector<MenuActionRowModel>& rows, const Text& text, const Send& send) {
  auto* column = new QWidget();
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  for (const MenuActionRowModel& row : rows) layout->addWidget(actionRow(row, text, send));
  return column;
}

}  // namespace lw::qtview
