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

// The big round button: a ring, the accent disc, and the stop square or the cancel cross.
class RecordButton : public QAbstractButton {
 public:
  explicit RecordButton(RecorderCardModel::Glyph glyph) : glyph_(glyph) { setFixedSize(84, 84); }
  QSize sizeHint() const override { return {84, 84}; }

 protected:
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
  RecorderCardModel::Glyph glyph_;
};

QWidget* smallCard(QLayout* content) {
  auto* card = new TintedFrame(8, 0.06);
  card->setLayout(content);
  content->setContentsMargins(10, 10, 10, 10);
  return card;
}

QProgressBar* spinner() {
  auto* bar = new QProgressBar();
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(80);
  bar->setMaximumHeight(8);
  return bar;
}

}  // namespace

QWidget* buildRecorderCard(const RecorderCardModel& model, std::function<std::optional<WallDate>()> startedAt,
                           std::function<WallDate()> now, const Text& text, const Send& send) {
  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("recorderCard"));
  auto* row = new QHBoxLayout(card);
  row->setSpacing(24);
  row->setContentsMargins(0, 8, 0, 8);

  auto* button = new RecordButton(model.glyph);
  button->setObjectName(QStringLiteral("recordButton"));
  button->setEnabled(model.enabled);
  button->setAccessibleName(text(model.accessibilityLabelKey));
  button->setAccessibleDescription(text(model.accessibilityHintKey));
  if (model.intent) {
    UserIntent intent = *model.intent;
    QObject::connect(button, &QAbstractButton::clicked, button, [send, intent] { send(intent); });
  }
  auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+R")), card);
  shortcut->setContext(Qt::WindowShortcut);
  QObject::connect(shortcut, &QShortcut::activated, button, [button] {
    if (button->isEnabled()) button->click();
  });
  row->addWidget(button, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout();
  column->setSpacing(10);
  QLabel* clock = plainLabel(qt(formatRecorderElapsedTime(startedAt(), now())));
  clock->setObjectName(QStringLiteral("recorderClock"));
  QFont clockFont = clock->font();
  clockFont.setPixelSize(36);
  clockFont.setWeight(QFont::ExtraLight);
  clockFont.setStyleHint(QFont::Monospace);
  clock->setFont(clockFont);
  clock->setAccessibleName(text("recording.status.duration"));
  if (model.clockTicks) {
    auto* timer = new QTimer(clock);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout, clock, [clock, startedAt, now] {
      clock->setText(qt(formatRecorderElapsedTime(startedAt(), now())));
    });
    timer->start();
  }
  column->addWidget(clock);

  auto* pill = new TintedFrame(12, 0.06);
  pill->setObjectName(QStringLiteral("statusPill"));
  auto* pillRow = new QHBoxLayout(pill);
  pillRow->setContentsMargins(10, 4, 10, 4);
  pillRow->setSpacing(6);
  pillRow->addWidget(new Dot(model.statusDotIsGreen ? QColor(52, 199, 89) : secondary(card->palette()), 7));
  QLabel* status = plainLabel(text(model.statusKey));
  status->setWordWrap(false);
  pillRow->addWidget(status);
  column->addWidget(pill, 0, Qt::AlignLeft);
  column->addWidget(captionLabel(text(model.hintKey)));
  if (model.showsShortcut) column->addWidget(captionLabel(QStringLiteral("Ctrl+R")));
  row->addLayout(column, 1);
  return card;
}

QWidget* buildSourcesCard(const SourcesCardModel& model, const Text& text) {
  QBoxLayout* content = nullptr;
  CardFrame* card = makeSection(text(model.titleKey), &content);
  card->setObjectName(QStringLiteral("sourcesCard"));
  auto source = [&](const SourceRowModel& row) {
    auto* line = new QHBoxLayout();
    line->setSpacing(14);
    QLabel* symbol = plainLabel(symbolGlyph(row.symbol));
    symbol->setFixedWidth(22);
    line->addWidget(symbol, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(10);
    auto* titleRow = new QHBoxLayout();
    QLabel* title = plainLabel(text(row.titleKey));
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    titleRow->addWidget(title, 1);
    if (row.trackStatusKey) {
      QLabel* status = captionLabel(text(*row.trackStatusKey));
      status->setObjectName(QStringLiteral("trackStatus"));
      setTextColor(*status, row.trackStatusIsHealthy ? QColor(52, 199, 89) : QColor(255, 149, 0));
      titleRow->addWidget(status);
    }
    column->addLayout(titleRow);
    QLabel* description = plainLabel(text(row.descriptionKey));
    description->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(tintedLabel(description, 7, 0.04, 10, 10));
    line->addLayout(column, 1);
    content->addLayout(line);
  };
  source(model.microphone);
  auto* divider = new TintedFrame(0, 0.12);
  divider->setFixedHeight(1);
  content->addWidget(divider);
  source(model.applicationAudio);
  content->addWidget(captionLabel(text(model.detailKey)));
  return card;
}

QWidget* buildPermissionCard(const PermissionCardModel& model, const Text& text, const Send& send) {
  auto* column = new QVBoxLayout();
  column->setSpacing(8);
  QLabel* title = plainLabel(text("permissions.explanation.title"));
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  column->addWidget(title);
  column->addWidget(captionLabel(text("permissions.explanation.message")));
  if (model.showsRequestProgress) {
    auto* waiting = new QWidget();
    waiting->setObjectName(QStringLiteral("permissionWaiting"));
    waiting->setAccessibleName(text("permissions.requesting.waiting"));
    auto* line = new QHBoxLayout(waiting);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(spinner());
    line->addWidget(captionLabel(text("permissions.requesting.waiting")), 1);
    column->addWidget(waiting);
  }
  for (const MenuActionRowModel& row : model.rows) {
    auto* button = new ActionRow(text(row.titleKey), text(row.hintKey), false);
    UserIntent intent = row.intent;
    QObject::connect(button, &QAbstractButton::clicked, button, [send, intent] { send(intent); });
    column->addWidget(button);
  }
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
    button->setAccessibleDescription(text(choice.hintKey));
    UserIntent intent = choice.intent;
    QObject::connect(button, &QAbstractButton::clicked, button, [send, intent] { send(intent); });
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
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(spinner());
  line->addWidget(captionLabel(text("connection.pairing")), 1);
  auto* button = new QPushButton(buttonTitle(text("action.cancel")));
  QObject::connect(button, &QAbstractButton::clicked, button, cancel);
  line->addWidget(button);
  return card;
}

QWidget* buildSetupCard(const SetupViewModel& model, const Text& text, const std::function<void()>& proceed) {
  QBoxLayout* content = nullptr;
  CardFrame* card = makeSection(text(model.titleKey), &content);
  card->setObjectName(QStringLiteral("setupCard"));
  auto progress = [&](const std::string& key) {
    auto* line = new QWidget();
    line->setObjectName(qt(key));
    line->setAccessibleName(text(key));
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(spinner());
    row->addWidget(captionLabel(text(key)), 1);
    content->addWidget(line);
  };
  if (model.checking) {
    progress("setup.checking");
    return card;
  }
  content->addWidget(plainLabel(text("setup.microphone.intro")));
  QLabel* explanation = plainLabel(text("setup.systemAudio.explanation"));
  explanation->setForegroundRole(QPalette::PlaceholderText);
  content->addWidget(explanation);
  if (model.showsRecovery) {
    QLabel* recovery = plainLabel(text("setup.microphone.recovery"));
    recovery->setForegroundRole(QPalette::PlaceholderText);
    content->addWidget(recovery);
  }
  if (model.showsWaiting) progress("permissions.requesting.waiting");
  auto* button = new QPushButton(buttonTitle(text(model.buttonTitleKey)));
  button->setObjectName(QStringLiteral("continueOnboarding"));
  button->setDefault(true);
  button->setMinimumHeight(32);
  button->setEnabled(model.buttonEnabled);
  QObject::connect(button, &QAbstractButton::clicked, button, proceed);
  content->addWidget(button, 0, Qt::AlignLeft);
  return card;
}

}  // namespace lw::qtview
