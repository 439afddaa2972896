// The dashboard's column, the setup card and the recent recordings list.

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeZone>
#include <QVBoxLayout>

#include <utility>

#include "state/IntentAvailability.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionViews.h"
#include "ui/QtViewWidgets.h"
#include "ui/RecentRecordingsModel.h"
#include "ui/UserIntentSink.h"

namespace lw {
namespace {

using namespace qtview;

QDateTime localDateTime(WallDate date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

// Year, abbreviated month and day in the order each language writes them.
QString datePattern(AppLanguagePreference language) {
  switch (language) {
    case AppLanguagePreference::german:
    case AppLanguagePreference::swissGerman:
      return QStringLiteral("d. MMM yyyy");
    case AppLanguagePreference::system:
    case AppLanguagePreference::english:
      return QStringLiteral("MMM d, yyyy");
    case AppLanguagePreference::italian:
    case AppLanguagePreference::french:
    case AppLanguagePreference::ukrainian:
    case AppLanguagePreference::spanish:
      return QStringLiteral("d MMM yyyy");
  }
  return QStringLiteral("d MMM yyyy");
}

// Days and dates in the application's language, the time of day in the desktop's clock
// convention, read again at every rendering.
RecordingDateTexts qtDateTexts(AppLanguagePreference language, WallDate now) {
  RecordingDateTexts dates;
  dates.localDay = [](WallDate date) { return localDateTime(date).date().toJulianDay(); };
  dates.today = dates.localDay(now);
  const QLocale appLocale(QString::fromStdString(std::string(toString(language))));
  dates.dateText = [appLocale, language](WallDate date) {
    return appLocale.toString(localDateTime(date).date(), datePattern(language)).toStdString();
  };
  const QLocale clockLocale = QLocale::system();
  const bool twelveHour = clockLocale.timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
  dates.timeText = [clockLocale, twelveHour](WallDate date) {
    return clockLocale.toString(localDateTime(date).time(), twelveHour ? QStringLiteral("h:mm:ss AP")
                                                                        : QStringLiteral("HH:mm:ss"))
        .toStdString();
  };
  return dates;
}

QWidget* buildRecentRecordings(const RecentRecordingsModel& model, const Text& text, const Send& send) {
  auto* card = new CardFrame();
  card->setObjectName(QStringLiteral("recentRecordings"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  QLabel* title = plainLabel(text("dashboard.recent"));
  QFont font = title->font();
  font.setWeight(QFont::Medium);
  title->setFont(font);
  title->setWordWrap(false);
  header->addWidget(title);
  if (model.showsHeaderControls) {
    QLabel* badge = plainLabel(QLocale::system().toString(static_cast<qlonglong>(model.count)));
    badge->setObjectName(QStringLiteral("recentCount"));
    badge->setAccessibleName(qt(model.countAccessibilityLabel));
    QFont semibold = badge->font();
    semibold.setWeight(QFont::DemiBold);
    badge->setFont(semibold);
    badge->setWordWrap(false);
    header->addWidget(tintedLabel(badge, 10, 0.06, 7, 2));
    header->addStretch(1);
    auto* uploadAll = new QPushButton(symbolGlyph("square.and.arrow.up") + QLatin1Char(' ') +
                                      buttonTitle(text("action.uploadAllRecordings")));
    uploadAll->setObjectName(QStringLiteral("uploadAll"));
    uploadAll->setFlat(true);
    uploadAll->setEnabled(model.uploadAllEnabled);
    QObject::connect(uploadAll, &QAbstractButton::clicked, uploadAll,
                     [send] { send(intent::UploadAllBackgroundRecordings{}); });
    header->addWidget(uploadAll);
  } else {
    header->addStretch(1);
  }
  layout->addLayout(header);

  if (model.body == RecentRecordingsModel::Body::empty) {
    auto* empty = new QWidget();
    empty->setObjectName(QStringLiteral("recentEmpty"));
    empty->setMinimumHeight(146);
    auto* column = new QVBoxLayout(empty);
    column->setSpacing(12);
    column->addStretch(1);
    for (QLabel* label : {plainLabel(symbolGlyph("waveform")), plainLabel(text("dashboard.empty")),
                          captionLabel(text("dashboard.retention"))}) {
      label->setAlignment(Qt::AlignCenter);
      label->setForegroundRole(QPalette::PlaceholderText);
      column->addWidget(label);
    }
    column->addStretch(1);
    layout->addWidget(empty);
    return card;
  }

  auto* rows = new QWidget();
  auto* rowLayout = new QVBoxLayout(rows);
  rowLayout->setContentsMargins(0, 0, model.body == RecentRecordingsModel::Body::scrollingRows ? 4 : 0, 0);
  rowLayout->setSpacing(4);
  for (const RecordingRowModel& row : model.rows) {
    auto* line = new QWidget();
    line->setObjectName(qt("recording:" + row.id));
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 6, 0, 6);
    h->setSpacing(11);
    QString badge;
    QColor badgeColor = secondary(rows->palette());
    switch (row.badge) {
      case RecordingRowModel::Badge::progress:
        badge = QStringLiteral("\u22ef");
        break;
      case RecordingRowModel::Badge::warning:
        badge = symbolGlyph("exclamationmark.circle");
        badgeColor = QColor(255, 149, 0);
        break;
      case RecordingRowModel::Badge::critical:
        badge = symbolGlyph("exclamationmark.circle");
        badgeColor = QColor(255, 59, 48);
        break;
      case RecordingRowModel::Badge::waveform:
        badge = symbolGlyph("waveform");
        break;
    }
    QLabel* badgeLabel = plainLabel(badge);
    badgeLabel->setAlignment(Qt::AlignCenter);
    setTextColor(*badgeLabel, badgeColor);
    TintedFrame* badgeFrame = tintedLabel(badgeLabel, 9, 0.06, 0, 0);
    badgeFrame->setFixedSize(36, 36);
    h->addWidget(badgeFrame);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    QLabel* title = plainLabel(qt(row.title));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    QLabel* detail = plainLabel(qt(row.detail));
    detail->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(detail);
    if (row.reasonKey) texts->addWidget(captionLabel(text(*row.reasonKey)));
    h->addLayout(texts, 1);
    for (const RecordingRowButton* button : {&row.main, &row.remove}) {
      auto* icon = new IconButton(text(button->titleKey), button->symbol);
      icon->setObjectName(qt(button == &row.main ? "main" : "delete"));
      icon->setAccessibleDescription(qt(button->hint));
      icon->setEnabled(button->enabled);
      if (button->intent) {
        UserIntent intent = *button->intent;
        QObject::connect(icon, &QAbstractButton::clicked, icon, [send, intent] { send(intent); });
      }
      h->addWidget(icon);
    }
    rowLayout->addWidget(line);
  }
  if (model.body == RecentRecordingsModel::Body::scrollingRows) {
    auto* scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("recentScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setFixedHeight(208);
    scroll->setWidget(rows);
    layout->addWidget(scroll);
  } else {
    layout->addWidget(rows);
  }
  return card;
}

}  // namespace

struct CompanionSetupView::Private {
  ViewContext context;
  std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
  QVBoxLayout* layout = nullptr;
};

CompanionSetupView::CompanionSetupView(ViewContext context) : d_(std::make_unique<Private>(Private{context})) {
  d_->layout = new QVBoxLayout(d_->widget.get());
  d_->layout->setContentsMargins(0, 0, 0, 0);
}

CompanionSetupView::~CompanionSetupView() = default;

QWidget* CompanionSetupView::widget() const { return d_->widget.get(); }

void CompanionSetupView::render() {
  clearLayout(*d_->layout);
  ViewContext& c = d_->context;
  const AppState state = c.currentState();
  const ContinuousInstant now = c.continuousNow();
  const SetupViewModel model =
      setupViewModel(state, [&](const UserIntent& intent) { return isIntentAvailable(intent, state, now); });
  auto text = [&c](const std::string& key) { return qt(c.localization.string(key)); };
  UserIntentSink& sink = c.sink;
  d_->layout->addWidget(buildSetupCard(model, text, [&sink] { sendUserIntent(sink, intent::ContinueOnboarding{}); }));
}

namespace {

// Runs a callback when the desktop's locale changes, so that the recordings' times follow its
// clock convention.
class LocaleChangeFilter : public QObject {
 public:
  explicit LocaleChangeFilter(std::function<void()> changed) : changed_(std::move(changed)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LocaleChange) changed_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

struct CompanionMenuView::Private {
  ViewContext context;
  std::function<void()> presentSettings;
  std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
  QVBoxLayout* layout = nullptr;
  std::unique_ptr<LocaleChangeFilter> localeFilter = nullptr;
};

CompanionMenuView::CompanionMenuView(ViewContext context, std::function<void()> presentSettings)
    : d_(std::make_unique<Private>(Private{context, std::move(presentSettings)})) {
  d_->layout = new QVBoxLayout(d_->widget.get());
  d_->layout->setContentsMargins(20, 20, 20, 20);
  d_->layout->setSpacing(14);
  d_->localeFilter = std::make_unique<LocaleChangeFilter>([this] { render(); });
  d_->widget->installEventFilter(d_->localeFilter.get());
}

CompanionMenuView::~CompanionMenuView() { d_->widget->removeEventFilter(d_->localeFilter.get()); }

QWidget* CompanionMenuView::widget() const { return d_->widget.get(); }

void CompanionMenuView::render() {
  clearLayout(*d_->layout);
  ViewContext& c = d_->context;
  d_->widget->setAccessibleName(qt(c.localization.string("menu.accessibility.label")));
  const AppState state = c.currentState();
  const ContinuousInstant now = c.continuousNow();
  const CompanionMenuModel model = companionMenuModel(state);
  auto text = [&c](const std::string& key) { return qt(c.localization.string(key)); };
  UserIntentSink& sink = c.sink;
  const Send send = [&sink](const UserIntent& intent) { sendUserIntent(sink, intent); };
  const IntentAvailability available = [&](const UserIntent& intent) { return isIntentAvailable(intent, state, now); };
  QVBoxLayout& column = *d_->layout;

  if (model.connection) {
    auto* card = new TintedFrame(16, 0.08, TintedFrame::Tint::accent);
    card->setObjectName(QStringLiteral("connectionCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    QLabel* symbol = plainLabel(symbolGlyph("exclamationmark.circle"));
    setTextColor(*symbol, color(PaletteColor::accent, d_->widget->palette()));
    row->addWidget(symbol);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    QLabel* title = plainLabel(text(model.connection->titleKey));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    if (model.connection->showsDetail) texts->addWidget(captionLabel(text("dashboard.connectionDetail")));
    row->addLayout(texts, 1);
    if (model.connection->showsSettingsButton) {
      auto* settings = new QPushButton(buttonTitle(text("action.settings")));
      settings->setObjectName(QStringLiteral("connectionSettings"));
      settings->setDefault(true);
      QObject::connect(settings, &QAbstractButton::clicked, settings, d_->presentSettings);
      row->addWidget(settings);
    }
    column.addWidget(card);
  }

  auto* recorder = new CardFrame();
  auto* recorderLayout = new QVBoxLayout(recorder);
  recorderLayout->setContentsMargins(20, 20, 20, 20);
  std::function<AppState()> currentState = c.currentState;
  recorderLayout->addWidget(buildRecorderCard(
      model.recorder, [currentState] { return currentState().recordingStartedAt; }, c.now, text, send));
  column.addWidget(recorder);

  if (model.permission) {
    auto* styled = new CardFrame();
    auto* l = new QVBoxLayout(styled);
    l->setContentsMargins(20, 20, 20, 20);
    l->addWidget(buildPermissionCard(*model.permission, text, send));
    column.addWidget(styled);
  }
  if (!model.meetingChoices.empty()) column.addWidget(buildMeetingPickerCard(model.meetingChoices, text, send));
  if (model.showsMeetingLoading) column.addWidget(buildMeetingLoadingCard(text));
  if (model.showsPairingProgress) {
    auto* styled = new CardFrame();
    auto* l = new QVBoxLayout(styled);
    l->setContentsMargins(20, 20, 20, 20);
    l->addWidget(buildPairingProgressCard(text, [send] { send(intent::CancelPairing{}); }));
    column.addWidget(styled);
  }
  if (model.status) {
    auto* card = new CardFrame();
    card->setObjectName(QStringLiteral("statusCard"));
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(20, 20, 20, 20);
    l->setSpacing(10);
    QLabel* title = plainLabel(text(model.status->titleKey));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    l->addWidget(title);
    QLabel* detail = plainLabel(text(model.status->detailKey));
    detail->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(detail);
    for (const MenuActionRowModel& row : model.status->rows) {
      auto* button = new ActionRow(text(row.titleKey), text(row.hintKey), false);
      UserIntent intent = row.intent;
      QObject::connect(button, &QAbstractButton::clicked, button, [send, intent] { send(intent); });
      l->addWidget(button);
    }
    column.addWidget(card);
  }
  if (model.showsSetup) {
    const SetupViewModel setup = setupViewModel(state, available);
    column.addWidget(buildSetupCard(setup, text, [send] { send(intent::ContinueOnboarding{}); }));
  } else {
    column.addWidget(buildSourcesCard(model.sources, text));
  }
  const AppPresentation presentation = AppPresentation::fromState(state);
  const RecentRecordingsModel recent = recentRecordingsModel(
      presentation.backgroundRecordings, c.localization, qtDateTexts(c.localization.effectiveLanguage(), c.now()),
      available);
  column.addWidget(buildRecentRecordings(recent, text, send));
  column.addStretch(1);
}

}  // namespace lw
