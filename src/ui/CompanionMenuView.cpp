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

// Cuts the time to whole milliseconds, the unit Qt's epoch constructor takes, and moves it to the
// desktop's time zone. Day and clock time both come from here, so they agree around midnight.
QDateTime localDateTime(WallDate date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

// Year, abbreviated month and day in the order each language writes them.
QString datePattern(AppLanguagePreference language) {
  // The pattern fixes only order and punctuation; the locale that formats it supplies the month's
  // name. In English, 5 March 2024 reads "Mar 5, 2024".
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
  // Julian day numbers are consecutive integers, so days compare and subtract across month and
  // year ends: 31 December and 1 January differ by one.
  dates.localDay = [](WallDate date) { return localDateTime(date).date().toJulianDay(); };
  dates.today = dates.localDay(now);
  const QLocale appLocale(QString::fromStdString(std::string(toString(language))));
  // The locales are captured by value because the returned struct carries these lambdas out of
  // this call.
  dates.dateText = [appLocale, language](WallDate date) {
    return appLocale.toString(localDateTime(date).date(), datePattern(language)).toStdString();
  };
  const QLocale clockLocale = QLocale::system();
  // Qt writes the AM/PM marker with the letter a in its time patterns, so that letter marks a
  // twelve-hour clock: "h:mm AP" gives true, "HH:mm" gives false.
  const bool twelveHour = clockLocale.timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
  dates.timeText = [clockLocale, twelveHour](WallDate date) {
    // With seconds, unlike the short format tested above: four minutes and five seconds past three
    // in the afternoon is "3:04:05 PM" on an English twelve-hour clock and "15:04:05" otherwise.
    return clockLocale.toString(localDateTime(date).time(), twelveHour ? QStringLiteral("h:mm:ss AP")
                                                                        : QStringLiteral("HH:mm:ss"))
        .toStdString();
  };
  return dates;
}

}  // namespace

struct CompanionSetupView::Private {
  ViewContext context;
  std::unique_ptr<SetupCard> card;
};

CompanionSetupView::CompanionSetupView(ViewContext context) : d_(std::make_unique<Private>(Private{context, nullptr})) {
  // The handlers keep a reference to the sink, which must outlive the card, but a copy of the
  // recheck callback. Neither refers to this view.
  UserIntentSink& sink = d_->context.sink;
  std::function<void()> recheck = d_->context.recheckPermissions;
  d_->card = std::make_unique<SetupCard>([&sink] { sendUserIntent(sink, intent::ContinueOnboarding{}); },
                                         [recheck] {
                                           // The callback may be empty, and calling an empty
                                           // std::function throws; the click then does nothing.
                                           if (recheck) recheck();
                                         });
}

CompanionSetupView::~CompanionSetupView() = default;

// The view keeps ownership. A Qt parent deletes its children, so this view has to go before a
// parent the card was placed in.
QWidget* CompanionSetupView::widget() const { return d_->card.get(); }

void CompanionSetupView::render() {
  ViewContext& c = d_->context;
  // One copy of the state and one reading of the clock serve the whole model, so that each
  // intent's availability is judged for the same moment.
  const AppState state = c.currentState();
  const ContinuousInstant now = c.continuousNow();
  const SetupViewModel model = setupViewModel(
      state, [&](const UserIntent& intent) { return isIntentAvailable(intent, state, now); }, c.settingsPages);
  d_->card->update(model, [&c](const std::string& key) { return qt(c.localization.string(key)); });
}

namespace {

// Runs a callback when the desktop's locale changes, so that the recordings' times follow its
// clock convention.
class LocaleChangeFilter : public QObject {
 public:
  explicit LocaleChangeFilter(std::function<void()> changed) : changed_(std::move(changed)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only listens: the event goes on to the base class, which does not consume it, so the widget
    // still handles the change itself.
    if (event->type() == QEvent::LocaleChange) changed_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> changed_;
};

// A card frame around one part of the column.
template <class Part>
Part* framed(QVBoxLayout& column, CardFrame** frame, Part* part) {
  *frame = new CardFrame();
  // The layouts make the frame a child of the column's widget and the part a child of the frame.
  // Qt deletes both; the caller's raw pointers are for showing and updating only.
  auto* layout = new QVBoxLayout(*frame);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->addWidget(part);
  column.addWidget(*frame);
  return part;
}

}  // namespace

// The column's parts are made once; render() shows, hides and updates them.
struct CompanionMenuView::Private {
  ViewContext context;
  std::function<void()> presentSettings;
  // Owns the whole column. The raw pointers below point into its widget tree and are valid only as
  // long as it lives.
  std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
  std::unique_ptr<LocaleChangeFilter> localeFilter;

  TintedFrame* connectionCard = nullptr;
  QLabel* connectionSymbol = nullptr;
  QLabel* connectionTitle = nullptr;
  QLabel* connectionDetail = nullptr;
  QPushButton* connectionSettings = nullptr;
  CardFrame* recorderFrame = nullptr;
  RecorderCard* recorder = nullptr;
  CardFrame* permissionFrame = nullptr;
  ModelSlot<PermissionCardModel>* permission = nullptr;
  ModelSlot<std::vector<MenuActionRowModel>>* meetingPicker = nullptr;
  // This card and the pairing card carry no data, so their slots use a bool as the model and
  // render() passes a constant true.
  ModelSlot<bool>* meetingLoading = nullptr;
  CardFrame* pairingFrame = nullptr;
  ModelSlot<bool>* pairing = nullptr;
  CardFrame* statusCard = nullptr;
  QLabel* statusTitle = nullptr;
  QLabel* statusDetail = nullptr;
  ModelSlot<std::vector<MenuActionRowModel>>* statusRows = nullptr;
  SetupCard* setup = nullptr;
  SourcesCard* sources = nullptr;
  RecentRecordingsCard* recent = nullptr;

  Private(ViewContext c, std::function<void()> present) : context(c), presentSettings(std::move(present)) {}

  QString text(const std::string& key) const { return qt(context.localization.string(key)); }
  // Captures the sink rather than `this`, so the callbacks handed to cards and buttons do not
  // depend on this object's address.
  Send sender() const {
    UserIntentSink& sink = context.sink;
    return [&sink](const UserIntent& intent) { sendUserIntent(sink, intent); };
  }

  // Runs once, from the view's constructor. The order of the addWidget calls is the order on
  // screen, and render() dereferences these pointers without a check, so each part must be made
  // here.
  void build() {
    auto* column = new QVBoxLayout(widget.get());
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    connectionCard = new TintedFrame(16, 0.08, TintedFrame::Tint::accent);
    connectionCard->setObjectName(QStringLiteral("connectionCard"));
    auto* row = new QHBoxLayout(connectionCard);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    connectionSymbol = plainLabel(symbolGlyph("exclamationmark.circle"));
    row->addWidget(connectionSymbol);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    connectionTitle = plainLabel(QString());
    // font() gives a copy, which has to be set back to take effect. The status title further down
    // reuses it.
    QFont bold = connectionTitle->font();
    bold.setBold(true);
    connectionTitle->setFont(bold);
    texts->addWidget(connectionTitle);
    connectionDetail = captionLabel(QString());
    texts->addWidget(connectionDetail);
    row->addLayout(texts, 1);
    connectionSettings = new QPushButton();
    connectionSettings->setObjectName(QStringLiteral("connectionSettings"));
    connectionSettings->setDefault(true);
    // With the button as the receiver, the connection ends when the button does. presentSettings
    // is called without a check, so unlike recheckPermissions it must not be empty.
    QObject::connect(connectionSettings, &QAbstractButton::clicked, connectionSettings,
                     [this] { presentSettings(); });
    row->addWidget(connectionSettings);
    column->addWidget(connectionCard);

    // The recorder card asks for the start time through its own copy of this getter, so it can
    // read it between renderings too.
    std::function<AppState()> currentState = context.currentState;
    recorder = framed(*column, &recorderFrame,
                      new RecorderCard([currentState] { return currentState().recordingStartedAt; }, context.now,
                                       sender()));
    permission = framed(*column, &permissionFrame, new ModelSlot<PermissionCardModel>());
    meetingPicker = new ModelSlot<std::vector<MenuActionRowModel>>();
    column->addWidget(meetingPicker);
    meetingLoading = new ModelSlot<bool>();
    column->addWidget(meetingLoading);
    pairing = framed(*column, &pairingFrame, new ModelSlot<bool>());

    statusCard = new CardFrame();
    statusCard->setObjectName(QStringLiteral("statusCard"));
    auto* status = new QVBoxLayout(statusCard);
    status->setContentsMargins(20, 20, 20, 20);
    status->setSpacing(10);
    statusTitle = plainLabel(QString());
    statusTitle->setFont(bold);
    status->addWidget(statusTitle);
    statusDetail = plainLabel(QString());
    statusDetail->setForegroundRole(QPalette::PlaceholderText);
    status->addWidget(statusDetail);
    statusRows = new ModelSlot<std::vector<MenuActionRowModel>>();
    status->addWidget(statusRows);
    column->addWidget(statusCard);

    UserIntentSink& sink = context.sink;
    std::function<void()> recheck = context.recheckPermissions;
    setup = new SetupCard([&sink] { sendUserIntent(sink, intent::ContinueOnboarding{}); },
                          [recheck] {
                            if (recheck) recheck();
                          });
    column->addWidget(setup);
    sources = new SourcesCard();
    column->addWidget(sources);
    recent = new RecentRecordingsCard(sender());
    column->addWidget(recent);
    // Takes up the spare height, so that the cards stay together at the top of a tall window.
    column->addStretch(1);
  }

  void render() {
    widget->setAccessibleName(text("menu.accessibility.label"));
    // The models below come from this one copy of the state, so the cards cannot contradict each
    // other within a rendering.
    const AppState state = context.currentState();
    const ContinuousInstant now = context.continuousNow();
    const AppLanguagePreference language = context.localization.effectiveLanguage();
    const CompanionMenuModel model = companionMenuModel(state, context.settingsPages);
    const Text text = [this](const std::string& key) { return this->text(key); };
    const Send send = sender();
    const IntentAvailability available = [&](const UserIntent& intent) { return isIntentAvailable(intent, state, now); };

    setShown(*connectionCard, model.connection.has_value());
    // A hidden card keeps its last texts. That does no harm, because the call that shows it again
    // also sets them.
    if (model.connection) {
      setTextColor(*connectionSymbol, color(PaletteColor::accent, widget->palette()));
      setLabelText(*connectionTitle, text(model.connection->titleKey));
      setShown(*connectionDetail, model.connection->showsDetail);
      setLabelText(*connectionDetail, text(model.connection->detailKey));
      setShown(*connectionSettings, model.connection->showsSettingsButton);
      setButtonTitle(*connectionSettings, buttonTitle(text("action.settings")));
    }

    // The recorder is the one framed part whose frame is not shown or hidden here; it stays in the
    // column in every state.
    recorder->update(model.recorder, text);

    setShown(*permissionFrame, model.permission.has_value());
    if (model.permission) {
      // The language goes along with the model because the built card contains text in that
      // language: an equal model in another language needs different labels.
      permission->present(*model.permission, language,
                          [&] { return buildPermissionCard(*model.permission, text, send); });
    }
    if (model.meetingChoices.empty()) {
      meetingPicker->absent();
    } else {
      meetingPicker->present(model.meetingChoices, language,
                             [&] { return buildMeetingPickerCard(model.meetingChoices, text, send); });
    }
    if (model.showsMeetingLoading) {
      meetingLoading->present(true, language, [&] { return buildMeetingLoadingCard(text); });
    } else {
      meetingLoading->absent();
    }
    setShown(*pairingFrame, model.showsPairingProgress);
    if (model.showsPairingProgress) {
      pairing->present(true, language,
                       [&] { return buildPairingProgressCard(text, [send] { send(intent::CancelPairing{}); }); });
    }

    setShown(*statusCard, model.status.has_value());
    if (model.status) {
      setLabelText(*statusTitle, text(model.status->titleKey));
      setLabelText(*statusDetail, text(model.status->detailKey));
      // No rows empties only the slot; the card keeps its title and detail.
      if (model.status->rows.empty()) {
        statusRows->absent();
      } else {
        statusRows->present(model.status->rows, language,
                            [&] { return buildActionRows(model.status->rows, text, send); });
      }
    }

    // Setup and sources exclude each other. Only the visible one is updated; the other catches up
    // in the same call that shows it again.
    setShown(*setup, model.showsSetup);
    setShown(*sources, !model.showsSetup);
    if (model.showsSetup) {
      setup->update(setupViewModel(state, available, context.settingsPages), text);
    } else {
      sources->update(model.sources, text);
    }

    const AppPresentation presentation = AppPresentation::fromState(state);
    // Dates need the calendar time, so context.now() is read here; the continuous `now` above
    // serves only the availability checks.
    recent->update(recentRecordingsModel(presentation.backgroundRecordings, context.localization,
                                         qtDateTexts(language, context.now()), available),
                   text);
  }
};

CompanionMenuView::CompanionMenuView(ViewContext context, std::function<void()> presentSettings)
    : d_(std::make_unique<Private>(context, std::move(presentSettings))) {
  // The column must exist before the filter, whose callback renders into it. No rendering happens
  // here, so the labels have no texts until render() is called.
  d_->build();
  d_->localeFilter = std::make_unique<LocaleChangeFilter>([this] { render(); });
  d_->widget->installEventFilter(d_->localeFilter.get());
}

// The filter's callback renders through this view, so it is taken off while all parts still exist;
// no locale change can then reach it during destruction.
CompanionMenuView::~CompanionMenuView() { d_->widget->removeEventFilter(d_->localeFilter.get()); }

QWidget* CompanionMenuView::widget() const { return d_->widget.get(); }

QScrollArea* CompanionMenuView::recentRecordingsScrollArea() const { return d_->recent->scrollArea(); }

void CompanionMenuView::render() { d_->render(); }

}  // namespace lw
