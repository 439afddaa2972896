// The settings page: a column of titled cards over the settings model.

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "core/UserDefaults.h"
#include "state/IntentAvailability.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionViews.h"
#include "ui/QtViewWidgets.h"
#include "ui/UserIntentSink.h"

namespace lw {
namespace {

using namespace qtview;

// A label column (title, optional detail) with one control on the trailing side.
QHBoxLayout* labelledRow(const QString& title, const std::optional<QString>& detail, QWidget* control) {
  auto* row = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  texts->addWidget(plainLabel(title));
  if (detail) texts->addWidget(captionLabel(*detail));
  row->addLayout(texts, 1);
  row->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
  return row;
}

}  // namespace

struct CompanionSettingsView::Private {
  ViewContext context;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<AddressDraft> draft;
  bool showsRecorder;
  std::function<void(CompanionAppearance)> appearanceChanged;
  std::unique_ptr<QScrollArea> widget = std::make_unique<QScrollArea>();
  QWidget* page = nullptr;
  QVBoxLayout* layout = nullptr;
  // The saved address as last rendered: a change copies it into an untouched draft.
  std::optional<std::optional<std::string>> lastSavedAddress;
  QPointer<QLineEdit> addressField;
  QPointer<QPushButton> saveButton;
  QPointer<QPushButton> connectButton;
  QPointer<QPushButton> connectOnboardingButton;

  Private(ViewContext c, std::shared_ptr<UserDefaults> d, std::shared_ptr<AddressDraft> a, bool recorder,
          std::function<void(CompanionAppearance)> changed)
      : context(c), defaults(std::move(d)), draft(std::move(a)), showsRecorder(recorder),
        appearanceChanged(std::move(changed)) {}

  QString text(const std::string& key) const { return qt(context.localization.string(key)); }
  void send(const UserIntent& intent) const { sendUserIntent(context.sink, intent); }

  SettingsViewModel model() const {
    const AppState state = context.currentState();
    const ContinuousInstant now = context.continuousNow();
    return settingsViewModel(state, draft->draft, showsRecorder,
                             [&](const UserIntent& intent) { return isIntentAvailable(intent, state, now); });
  }

  // Typing changes what Save and Connect send and whether they may.
  void refreshAddressControls() {
    const SettingsViewModel m = model();
    if (saveButton && m.connection.save) saveButton->setEnabled(m.connection.save->enabled);
    if (connectButton && m.connection.connect) connectButton->setEnabled(m.connection.connect->enabled);
    if (connectOnboardingButton && m.connection.connectOnboarding) {
      connectOnboardingButton->setEnabled(m.connection.connectOnboarding->enabled);
    }
    if (addressField) addressField->setEnabled(m.connection.addressFieldEnabled);
  }

  // Sends the model's intent, or runs `action` where the intent must be made at the click.
  QPushButton* button(const SettingsButton& model, std::function<void()> action = {}) {
    auto* b = new QPushButton(buttonTitle(text(model.titleKey)));
    b->setObjectName(qt(model.titleKey));
    b->setEnabled(model.enabled);
    if (model.hintKey) b->setAccessibleDescription(text(*model.hintKey));
    if (model.prominent) b->setDefault(true);
    if (!action) action = [this, intent = model.intent] { send(intent); };
    QObject::connect(b, &QAbstractButton::clicked, b, std::move(action));
    return b;
  }

  QCheckBox* toggle(const SettingsSwitch& model) {
    auto* box = new QCheckBox();
    box->setObjectName(qt(model.titleKey));
    box->setChecked(model.isOn);
    box->setEnabled(model.enabled);
    box->setAccessibleName(text(model.titleKey));
    if (model.hintKey) box->setAccessibleDescription(text(*model.hintKey));
    UserIntent flipped = model.whenFlipped;
    const bool isOn = model.isOn;
    QObject::connect(box, &QAbstractButton::clicked, box, [this, box, flipped, isOn] {
      send(flipped);
      // The state decides: the box shows the published value again.
      box->setChecked(isOn);
    });
    return box;
  }

  void addSwitch(QBoxLayout& section, const SettingsSwitch& model) {
    std::optional<QString> detail;
    if (model.detailKey) detail = text(*model.detailKey);
    section.addLayout(labelledRow(text(model.titleKey), detail, toggle(model)));
  }
};

CompanionSettingsView::CompanionSettingsView(ViewContext context, std::shared_ptr<UserDefaults> defaults,
                                             std::shared_ptr<AddressDraft> draft, bool showsRecorder,
                                             std::function<void(CompanionAppearance)> appearanceChanged)
    : d_(std::make_unique<Private>(context, std::move(defaults), std::move(draft), showsRecorder,
                                   std::move(appearanceChanged))) {
  d_->widget->setWidgetResizable(true);
  d_->widget->setFrameShape(QFrame::NoFrame);
  d_->page = new QWidget();
  d_->layout = new QVBoxLayout(d_->page);
  d_->layout->setContentsMargins(20, 12, 20, 20);
  d_->layout->setSpacing(14);
  d_->widget->setWidget(d_->page);
}

CompanionSettingsView::~CompanionSettingsView() = default;

QWidget* CompanionSettingsView::widget() const { return d_->widget.get(); }

void CompanionSettingsView::appeared() {
  const AppState state = d_->context.currentState();
  synchronizeAddressDraft(*d_->draft, state.deploymentURL);
  d_->lastSavedAddress = state.deploymentURL;
  render();
}

void CompanionSettingsView::render() {
  Private& p = *d_;
  const AppState state = p.context.currentState();
  if (p.lastSavedAddress && *p.lastSavedAddress != state.deploymentURL) {
    synchronizeAddressDraft(*p.draft, state.deploymentURL);
  }
  p.lastSavedAddress = state.deploymentURL;

  const bool typing = p.addressField && p.addressField->hasFocus();
  const int cursor = p.addressField ? p.addressField->cursorPosition() : 0;
  clearLayout(*p.layout);
  const SettingsViewModel model = p.model();
  auto text = [&p](const std::string& key) { return p.text(key); };
  QVBoxLayout& page = *p.layout;
  auto section = [&](const std::string& titleKey) {
    QBoxLayout* content = nullptr;
    CardFrame* card = makeSection(text(titleKey), &content);
    card->setObjectName(qt(titleKey));
    page.addWidget(card);
    return content;
  };

  if (model.recorder) {
    auto* card = new CardFrame();
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(20, 20, 20, 20);
    std::function<AppState()> currentState = p.context.currentState;
    l->addWidget(buildRecorderCard(
        *model.recorder, [currentState] { return currentState().recordingStartedAt; }, p.context.now, text,
        [&p](const UserIntent& intent) { p.send(intent); }));
    page.addWidget(card);
  }

  // Connection.
  QBoxLayout* connection = section("settings.connection.section");
  const ConnectionSectionModel& c = model.connection;
  if (c.paired) {
    auto* row = new QHBoxLayout();
    row->setSpacing(16);
    QLabel* check = plainLabel(symbolGlyph("checkmark.circle.fill"));
    setTextColor(*check, QColor(52, 199, 89));
    row->addWidget(check);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    texts->addWidget(plainLabel(text("connection.paired")));
    if (c.pairedAddress) {
      // The saved address as the server gave it: plain, selectable text.
      QLabel* address = captionLabel(qt(*c.pairedAddress));
      address->setObjectName(QStringLiteral("pairedAddress"));
      address->setTextInteractionFlags(Qt::TextSelectableByMouse);
      texts->addWidget(address);
    }
    row->addLayout(texts, 1);
    if (c.disconnect) row->addWidget(p.button(*c.disconnect));
    connection->addLayout(row);
  } else {
    connection->addWidget(plainLabel(text("settings.murmletURL")));
    auto* field = new QLineEdit(qt(p.draft->draft));
    field->setObjectName(QStringLiteral("addressField"));
    field->setPlaceholderText(text("settings.murmletURL"));
    field->setAccessibleName(text("settings.murmletURL"));
    field->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    field->setEnabled(c.addressFieldEnabled);
    QObject::connect(field, &QLineEdit::textEdited, field, [&p](const QString& typed) {
      p.draft->draft = typed.toStdString();
      p.refreshAddressControls();
    });
    p.addressField = field;
    connection->addWidget(field);
    p.saveButton = nullptr;
    p.connectButton = nullptr;
    p.connectOnboardingButton = nullptr;
    // Save and connect send the draft as it is when clicked.
    if (c.connectOnboarding) {
      QPushButton* b =
          p.button(*c.connectOnboarding, [&p] { p.send(intent::ConnectOnboarding{p.draft->draft}); });
      p.connectOnboardingButton = b;
      connection->addWidget(b, 0, Qt::AlignLeft);
    } else {
      auto* row = new QHBoxLayout();
      row->addStretch(1);
      if (c.save) {
        QPushButton* b = p.button(*c.save, [&p] { p.send(intent::SaveDeployment{p.draft->draft}); });
        p.saveButton = b;
        row->addWidget(b);
      }
      if (c.connect) {
        p.connectButton = p.button(*c.connect);
        row->addWidget(p.connectButton);
      }
      connection->addLayout(row);
    }
    connection->addWidget(captionLabel(text("setup.murmlet.message")));
    if (typing) {
      field->setFocus();
      field->setCursorPosition(cursor);
    }
  }
  if (c.showsPairingProgress) {
    connection->addWidget(buildPairingProgressCard(text, [&p] { p.send(intent::CancelPairing{}); }));
  }
  if (c.actionRequiredDetailKey) {
    connection->addWidget(captionLabel(text(*c.actionRequiredDetailKey)));
    for (const SettingsButton& b : c.actionRequiredButtons) connection->addWidget(p.button(b), 0, Qt::AlignLeft);
  }

  // Recording upload.
  QBoxLayout* upload = section("settings.recordingUpload");
  for (const SettingsSwitch& s : model.upload) p.addSwitch(*upload, s);

  // General: language, theme, open at login.
  QBoxLayout* general = section("settings.general.section");
  auto* language = new QComboBox();
  language->setObjectName(QStringLiteral("languagePicker"));
  for (AppLanguagePreference choice : kAllAppLanguagePreferences) {
    language->addItem(text(languageTitleKey(choice)), static_cast<int>(choice));
    if (choice == p.context.localization.preference()) language->setCurrentIndex(language->count() - 1);
  }
  QObject::connect(language, &QComboBox::activated, language, [&p](int index) {
    p.context.localization.setPreference(kAllAppLanguagePreferences[static_cast<std::size_t>(index)]);
  });
  general->addLayout(labelledRow(text("settings.language"), std::nullopt, language));
  auto* theme = new QComboBox();
  theme->setObjectName(QStringLiteral("themePicker"));
  const CompanionAppearance appearance = loadCompanionAppearance(*p.defaults);
  for (CompanionAppearance choice : kAllCompanionAppearances) {
    theme->addItem(text(titleKey(choice)));
    if (choice == appearance) theme->setCurrentIndex(theme->count() - 1);
  }
  QObject::connect(theme, &QComboBox::activated, theme, [&p](int index) {
    const CompanionAppearance chosen = kAllCompanionAppearances[static_cast<std::size_t>(index)];
    storeCompanionAppearance(*p.defaults, chosen);
    if (p.appearanceChanged) p.appearanceChanged(chosen);
  });
  general->addLayout(labelledRow(text("settings.theme"), std::nullopt, theme));
  p.addSwitch(*general, model.openAtLogin);
  general->addWidget(captionLabel(text("settings.closeWindow.detail")));

  // Recording automation.
  QBoxLayout* automation = section("settings.recordingAutomation.section");
  for (const SettingsSwitch& s : model.automation) p.addSwitch(*automation, s);
  auto* delay = new QComboBox();
  delay->setObjectName(QStringLiteral("stopDelayPicker"));
  for (const SettingsChoice& choice : model.stopDelayChoices) delay->addItem(text(choice.titleKey));
  delay->setCurrentIndex(model.selectedStopDelay ? static_cast<int>(*model.selectedStopDelay) : -1);
  std::vector<UserIntent> delayIntents;
  for (const SettingsChoice& choice : model.stopDelayChoices) delayIntents.push_back(choice.intent);
  QObject::connect(delay, &QComboBox::activated, delay, [&p, delayIntents](int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < delayIntents.size()) {
      p.send(delayIntents[static_cast<std::size_t>(index)]);
    }
  });
  automation->addLayout(labelledRow(text("settings.stopDelay"), std::nullopt, delay));
  p.addSwitch(*automation, model.askBeforeStopping);

  // Permissions.
  QBoxLayout* permissions = section("settings.permissions.section");
  for (const SettingsStatusRow& row : model.permissions) {
    permissions->addLayout(labelledRow(text(row.labelKey), text(row.statusKey), p.button(row.button)));
  }
  if (model.showsNotificationDeniedWarning) {
    QLabel* warning = captionLabel(text("settings.notificationPermission.deniedWarning"));
    setTextColor(*warning, QColor(255, 149, 0));
    permissions->addWidget(warning);
  }
  p.addSwitch(*permissions, model.playsNotificationSounds);

  // Advanced: the state's details behind a disclosure, its actions, and quit.
  QBoxLayout* advanced = section("settings.advanced");
  auto* disclosure = new QToolButton();
  disclosure->setObjectName(QStringLiteral("detailsDisclosure"));
  disclosure->setText(text("menu.details"));
  disclosure->setCheckable(true);
  disclosure->setArrowType(Qt::RightArrow);
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setAutoRaise(true);
  auto* details = new QWidget();
  details->setObjectName(QStringLiteral("details"));
  auto* detailLayout = new QVBoxLayout(details);
  detailLayout->setContentsMargins(0, 12, 0, 0);
  detailLayout->setSpacing(12);
  for (const DimensionRow& dimension : model.dimensions) {
    auto* entry = new QVBoxLayout();
    entry->setSpacing(3);
    entry->addWidget(captionLabel(text(dimension.labelKey)));
    entry->addWidget(plainLabel(text(dimension.valueKey)));
    detailLayout->addLayout(entry);
  }
  details->setVisible(false);
  QObject::connect(disclosure, &QToolButton::toggled, details, [details, disclosure](bool open) {
    details->setVisible(open);
    disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  });
  advanced->addWidget(disclosure, 0, Qt::AlignLeft);
  advanced->addWidget(details);
  for (const SettingsButton& b : model.advancedButtons) advanced->addWidget(p.button(b), 0, Qt::AlignLeft);
  QPushButton* quit = p.button(model.quit);
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  QPalette red = quit->palette();
  red.setColor(QPalette::ButtonText, QColor(255, 59, 48));
  quit->setPalette(red);
  advanced->addWidget(quit, 0, Qt::AlignLeft);
  page.addStretch(1);
}

}  // namespace lw
