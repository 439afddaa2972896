// The settings page: a column of titled cards over the settings model. Every control is made
// once; render() updates them from the model, so a new state leaves the open details, the focus,
// an open picker and the address being typed as they are.

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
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

// Fixed colours: they are the same in light and dark and do not go through paletteColor.
const QColor kGreen(52, 199, 89);
const QColor kOrange(255, 149, 0);
const QColor kRed(255, 59, 48);

// A label column (title, optional detail) with one control on the trailing side.
class LabelledRow : public QWidget {
 public:
  explicit LabelledRow(QWidget* control) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    title_ = plainLabel(QString());
    texts->addWidget(title_);
    detail_ = captionLabel(QString());
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    // A null control is allowed and leaves a row of text only. The texts' stretch of 1 against 0
    // here pushes the control to the trailing edge.
    if (control != nullptr) row->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
  }
  // An absent detail hides its label instead of showing an empty one, so the row closes up to the
  // title's height.
  void setTexts(const QString& title, const std::optional<QString>& detail) {
    setLabelText(*title_, title);
    setShown(*detail_, detail.has_value());
    if (detail) setLabelText(*detail_, *detail);
  }
  QLabel& detail() const { return *detail_; }

 private:
  QLabel* title_;
  QLabel* detail_;
};

// An on/off row. A click sends the intent of the model last shown and puts the box back: the
// published state decides what it shows.
class SwitchRow final : public LabelledRow {
 public:
  SwitchRow(QCheckBox* box, std::function<void(const UserIntent&)> send) : LabelledRow(box), box_(box) {
    // Listens to clicked, which Qt emits for the user's action but not for setChecked. Neither
    // putting the box back nor update() can therefore send an intent.
    QObject::connect(box_, &QAbstractButton::clicked, this, [this, send = std::move(send)] {
      // Qt has already flipped the box when this runs. With isOn false, the click ticks the box,
      // whenFlipped goes out and the box returns to unticked. If sending leads to a rendering,
      // update() has replaced model_ by then and the box takes the new isOn.
      send(model_.whenFlipped);
      box_->setChecked(model_.isOn);
    });
  }
  // The box has to exist before the row, because the base class constructor already places it in
  // the layout.
  static SwitchRow* make(std::function<void(const UserIntent&)> send) { return new SwitchRow(new QCheckBox(), std::move(send)); }

  void update(const SettingsSwitch& model, const Text& text) {
    model_ = model;
    // The key, not the translated title, names the object, so a lookup by name works in every
    // language.
    box_->setObjectName(qt(model.titleKey));
    std::optional<QString> detail;
    if (model.detailKey) detail = text(*model.detailKey);
    setTexts(text(model.titleKey), detail);
    if (box_->isChecked() != model.isOn) box_->setChecked(model.isOn);
    box_->setEnabled(model.enabled);
    box_->setAccessibleName(text(model.titleKey));
    box_->setAccessibleDescription(model.hintKey ? text(*model.hintKey) : QString());
  }

 private:
  QCheckBox* box_;
  SettingsSwitch model_;
};

// A push button showing one settings button model; a click runs `action`, or sends the intent of
// the model last shown.
class ModelButton final : public QPushButton {
 public:
  // A non-empty `action` takes the place of the model's intent. The address buttons use it to read
  // the draft at the click; other buttons leave it empty and send what update() last stored, so
  // they need an update() before they can be clicked.
  ModelButton(std::function<void(const UserIntent&)> send, std::function<void()> action = {}) {
    QObject::connect(this, &QAbstractButton::clicked, this, [this, send = std::move(send), action = std::move(action)] {
      if (action) {
        action();
      } else {
        send(model_.intent);
      }
    });
  }

  void update(const SettingsButton& model, const Text& text) {
    model_ = model;
    setObjectName(qt(model.titleKey));
    setButtonTitle(*this, buttonTitle(text(model.titleKey)));
    setEnabled(model.enabled);
    setAccessibleDescription(model.hintKey ? text(*model.hintKey) : QString());
    // Follows the model at every update, so a button that stops being prominent also stops being
    // the default button.
    setDefault(model.prominent);
  }

 private:
  SettingsButton model_;
};

// A permission: its label, its status as the detail and, where there is one, its button.
class StatusRow final : public LabelledRow {
 public:
  // Construction goes through the private constructor because the base class and button_ need the
  // same pointer, and the base is initialised first.
  explicit StatusRow(std::function<void(const UserIntent&)> send) : StatusRow(new ModelButton(std::move(send))) {}

  void update(const SettingsStatusRow& model, const Text& text) {
    setTexts(text(model.labelKey), text(model.statusKey));
    // The status line is always shown; only the button is optional. A hidden button keeps its last
    // model and gets a fresh one before it matters again.
    setShown(*button_, model.button.has_value());
    if (model.button) button_->update(*model.button, text);
  }

 private:
  explicit StatusRow(ModelButton* button) : LabelledRow(button), button_(button) {}
  ModelButton* button_;
};

QWidget* buildButtons(const std::vector<SettingsButton>& buttons, const Text& text,
                      const std::function<void(const UserIntent&)>& send) {
  auto* column = new QWidget();
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  for (const SettingsButton& model : buttons) {
    // Each button copies its model and is updated just this once, so a changed list or language
    // needs a newly built widget. The result has no parent; the slot that asked for it takes it
    // over.
    auto* button = new ModelButton(send);
    button->update(model, text);
    layout->addWidget(button, 0, Qt::AlignLeft);
  }
  return column;
}

// One entry for each dimension, with the label in caption style above its value. The texts are
// fixed when built, so this widget too is replaced rather than updated.
QWidget* buildDimensions(const std::vector<DimensionRow>& dimensions, const Text& text) {
  auto* details = new QWidget();
  auto* layout = new QVBoxLayout(details);
  layout->setContentsMargins(0, 12, 0, 0);
  layout->setSpacing(12);
  for (const DimensionRow& dimension : dimensions) {
    auto* entry = new QVBoxLayout();
    entry->setSpacing(3);
    entry->addWidget(captionLabel(text(dimension.labelKey)));
    entry->addWidget(plainLabel(text(dimension.valueKey)));
    layout->addLayout(entry);
  }
  return details;
}

// Shows the items' texts and selects `current` without telling anyone: only a user's choice sends.
void updateChoices(QComboBox& box, const std::vector<QString>& items, int current) {
  // Silences the box until the end of the function, since clear(), addItem() and setCurrentIndex()
  // would otherwise announce a changed index to listeners.
  const QSignalBlocker quiet(box);
  // Refills only when the number of items changes. Otherwise texts are replaced in place, and only
  // where they differ, which leaves an open list open: translating three items rewrites up to
  // three texts, while going from three to four clears the box first.
  if (box.count() != static_cast<int>(items.size())) {
    box.clear();
    for (const QString& item : items) box.addItem(item);
  }
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (box.itemText(static_cast<int>(index)) != items[index]) box.setItemText(static_cast<int>(index), items[index]);
  }
  // -1 is a valid value here: Qt then shows no selection.
  if (box.currentIndex() != current) box.setCurrentIndex(current);
}

}  // namespace

struct CompanionSettingsView::Private {
  ViewContext context;
  std::shared_ptr<UserDefaults> defaults;
  // Shared, so the typed text can outlive this view. The field, the model and the address buttons
  // all read it from here, and it must not be null.
  std::shared_ptr<AddressDraft> draft;
  bool showsRecorder;
  std::function<void(CompanionAppearance)> appearanceChanged;
  // Owns the page and, through Qt's parent links, the controls behind the raw pointers below.
  std::unique_ptr<QScrollArea> widget = std::make_unique<QScrollArea>();
  // The saved address as last rendered: a change copies it into an untouched draft.
  std::optional<std::optional<std::string>> lastSavedAddress;

  CardFrame* recorderFrame = nullptr;
  RecorderCard* recorder = nullptr;

  SectionCard* connection = nullptr;
  QWidget* paired = nullptr;
  QLabel* pairedTitle = nullptr;
  QLabel* pairedAddress = nullptr;
  ModelButton* disconnect = nullptr;
  QWidget* unpaired = nullptr;
  QLabel* addressTitle = nullptr;
  QLineEdit* addressField = nullptr;
  ModelButton* connectOnboarding = nullptr;
  QWidget* saveRow = nullptr;
  ModelButton* save = nullptr;
  ModelButton* connect = nullptr;
  QLabel* connectNote = nullptr;
  QLabel* murmletMessage = nullptr;
  ModelSlot<bool>* pairingProgress = nullptr;
  QLabel* actionRequiredDetail = nullptr;
  ModelSlot<std::vector<SettingsButton>>* actionRequiredButtons = nullptr;

  SectionCard* upload = nullptr;
  std::vector<SwitchRow*> uploadSwitches;

  SectionCard* general = nullptr;
  QComboBox* language = nullptr;
  LabelledRow* languageRow = nullptr;
  QComboBox* theme = nullptr;
  LabelledRow* themeRow = nullptr;
  SwitchRow* openAtLogin = nullptr;
  QLabel* closeWindow = nullptr;

  SectionCard* automation = nullptr;
  std::vector<SwitchRow*> automationSwitches;
  QComboBox* delay = nullptr;
  LabelledRow* delayRow = nullptr;
  // Runs parallel to the items of the delay box: entry 2 is sent when item 2 is chosen. render()
  // refills both, and they must keep the same order.
  std::vector<UserIntent> delayIntents;
  SwitchRow* askBeforeStopping = nullptr;

  SectionCard* permissions = nullptr;
  std::vector<StatusRow*> permissionRows;
  QLabel* deniedWarning = nullptr;
  SwitchRow* sounds = nullptr;

  SectionCard* advanced = nullptr;
  QToolButton* disclosure = nullptr;
  ModelSlot<std::vector<DimensionRow>>* details = nullptr;
  ModelSlot<std::vector<SettingsButton>>* advancedButtons = nullptr;
  ModelButton* quit = nullptr;

  Private(ViewContext c, std::shared_ptr<UserDefaults> d, std::shared_ptr<AddressDraft> a, bool recorder,
          std::function<void(CompanionAppearance)> changed)
      : context(c), defaults(std::move(d)), draft(std::move(a)), showsRecorder(recorder),
        appearanceChanged(std::move(changed)) {}

  QString text(const std::string& key) const { return qt(context.localization.string(key)); }
  Send sender() const {
    UserIntentSink& sink = context.sink;
    return [&sink](const UserIntent& intent) { sendUserIntent(sink, intent); };
  }

  // The draft goes in beside the state, so an unsaved address already shapes the result. Callers
  // must bring the draft up to date first.
  SettingsViewModel model() const {
    const AppState state = context.currentState();
    const ContinuousInstant now = context.continuousNow();
    return settingsViewModel(
        state, draft->draft, showsRecorder,
        [&](const UserIntent& intent) { return isIntentAvailable(intent, state, now); }, context.settingsPages);
  }

  // Makes every control once, from top to bottom, and sets no translated texts. The handlers
  // capture `this`, whose address is fixed because the view holds it through a unique_ptr.
  void build(QVBoxLayout& page) {
    const Send send = sender();
    std::function<AppState()> currentState = context.currentState;
    recorderFrame = new CardFrame();
    auto* recorderLayout = new QVBoxLayout(recorderFrame);
    recorderLayout->setContentsMargins(20, 20, 20, 20);
    recorder = new RecorderCard([currentState] { return currentState().recordingStartedAt; }, context.now, send);
    recorderLayout->addWidget(recorder);
    page.addWidget(recorderFrame);

    buildConnection(page, send);

    upload = section(page, "settings.recordingUpload");
    // Rows are matched to the entries of the model by position. render() stops at the shorter
    // list, so a third upload switch in the model stays unseen until this count grows as well. The
    // automation switches and the permissions follow the same rule.
    for (int i = 0; i < 2; ++i) uploadSwitches.push_back(addSwitch(*upload, send));

    general = section(page, "settings.general.section");
    language = new QComboBox();
    language->setObjectName(QStringLiteral("languagePicker"));
    QObject::connect(language, &QComboBox::activated, language, [this](int index) {
      // The index is a position in kAllAppLanguagePreferences, the order in which render() fills
      // the box. The sign is tested before the cast, because a negative number would turn into a
      // huge one.
      if (index < 0 || static_cast<std::size_t>(index) >= kAllAppLanguagePreferences.size()) return;
      context.localization.setPreference(kAllAppLanguagePreferences[static_cast<std::size_t>(index)]);
    });
    languageRow = new LabelledRow(language);
    general->content().addWidget(languageRow);
    theme = new QComboBox();
    theme->setObjectName(QStringLiteral("themePicker"));
    QObject::connect(theme, &QComboBox::activated, theme, [this](int index) {
      if (index < 0 || static_cast<std::size_t>(index) >= kAllCompanionAppearances.size()) return;
      const CompanionAppearance chosen = kAllCompanionAppearances[static_cast<std::size_t>(index)];
      // Stored before the callback runs, so that a rendering it triggers already loads the new
      // choice. Theme and language go to their own stores, not through the intent sink.
      storeCompanionAppearance(*defaults, chosen);
      if (appearanceChanged) appearanceChanged(chosen);
    });
    themeRow = new LabelledRow(theme);
    general->content().addWidget(themeRow);
    openAtLogin = addSwitch(*general, send);
    closeWindow = captionLabel(QString());
    general->content().addWidget(closeWindow);

    automation = section(page, "settings.recordingAutomation.section");
    for (int i = 0; i < 2; ++i) automationSwitches.push_back(addSwitch(*automation, send));
    delay = new QComboBox();
    delay->setObjectName(QStringLiteral("stopDelayPicker"));
    QObject::connect(delay, &QComboBox::activated, delay, [this, send](int index) {
      // The intents are looked up when the user chooses, not when the handler is made, so the one
      // sent belongs to the choices last rendered.
      if (index >= 0 && static_cast<std::size_t>(index) < delayIntents.size()) {
        send(delayIntents[static_cast<std::size_t>(index)]);
      }
    });
    delayRow = new LabelledRow(delay);
    automation->content().addWidget(delayRow);
    askBeforeStopping = addSwitch(*automation, send);

    permissions = section(page, "settings.permissions.section");
    for (int i = 0; i < 3; ++i) {
      permissionRows.push_back(new StatusRow(send));
      permissions->content().addWidget(permissionRows.back());
    }
    deniedWarning = captionLabel(QString());
    setTextColor(*deniedWarning, kOrange);
    permissions->content().addWidget(deniedWarning);
    sounds = addSwitch(*permissions, send);

    advanced = section(page, "settings.advanced");
    disclosure = new QToolButton();
    disclosure->setObjectName(QStringLiteral("detailsDisclosure"));
    disclosure->setCheckable(true);
    disclosure->setArrowType(Qt::RightArrow);
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setAutoRaise(true);
    details = new ModelSlot<std::vector<DimensionRow>>();
    details->setObjectName(QStringLiteral("details"));
    // The details are built only while open, so opening has to render to fill the slot and closing
    // has to render to empty it.
    QObject::connect(disclosure, &QToolButton::toggled, disclosure, [this](bool open) {
      disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
      render();
    });
    advanced->content().addWidget(disclosure, 0, Qt::AlignLeft);
    advanced->content().addWidget(details);
    advancedButtons = new ModelSlot<std::vector<SettingsButton>>();
    advanced->content().addWidget(advancedButtons);
    quit = new ModelButton(send);
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // palette() gives a copy. Only the role for the button's text is changed before it is set
    // back.
    QPalette red = quit->palette();
    red.setColor(QPalette::ButtonText, kRed);
    quit->setPalette(red);
    advanced->content().addWidget(quit, 0, Qt::AlignLeft);
    page.addStretch(1);
  }

  // Stacks four parts in one card: the paired row, the address form, the pairing progress and the
  // required action. render() shows either the first or the second; the other two follow
  // conditions of their own.
  void buildConnection(QVBoxLayout& page, const Send& send) {
    connection = section(page, "settings.connection.section");
    paired = new QWidget();
    auto* row = new QHBoxLayout(paired);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    QLabel* check = plainLabel(symbolGlyph("checkmark.circle.fill"));
    setTextColor(*check, kGreen);
    row->addWidget(check);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    pairedTitle = plainLabel(QString());
    texts->addWidget(pairedTitle);
    // The saved address as the server gave it: plain, selectable text.
    pairedAddress = captionLabel(QString());
    pairedAddress->setObjectName(QStringLiteral("pairedAddress"));
    pairedAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(pairedAddress);
    row->addLayout(texts, 1);
    disconnect = new ModelButton(send);
    row->addWidget(disconnect);
    connection->content().addWidget(paired);

    unpaired = new QWidget();
    auto* column = new QVBoxLayout(unpaired);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    addressTitle = plainLabel(QString());
    column->addWidget(addressTitle);
    addressField = new QLineEdit();
    addressField->setObjectName(QStringLiteral("addressField"));
    addressField->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    // textEdited comes from the user's typing and not from setText(), so when render() writes the
    // draft into the field, it does not come back here as an edit.
    QObject::connect(addressField, &QLineEdit::textEdited, addressField, [this](const QString& typed) {
      draft->draft = typed.toStdString();
      // What Save and Connect send, and whether they may, follows the text.
      render();
    });
    column->addWidget(addressField);
    // Save and connect send the draft as it is when clicked.
    connectOnboarding = new ModelButton(send, [this, send] { send(intent::ConnectOnboarding{draft->draft}); });
    column->addWidget(connectOnboarding, 0, Qt::AlignLeft);
    saveRow = new QWidget();
    auto* buttons = new QHBoxLayout(saveRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    // The stretch comes first and pushes both buttons to the trailing side.
    buttons->addStretch(1);
    save = new ModelButton(send, [this, send] { send(intent::SaveDeployment{draft->draft}); });
    buttons->addWidget(save);
    // Has no action of its own, so it sends the intent of the model last shown. That intent keeps
    // up with the field because each edit renders.
    connect = new ModelButton(send);
    buttons->addWidget(connect);
    column->addWidget(saveRow);
    connectNote = captionLabel(QString());
    connectNote->setObjectName(QStringLiteral("connectNote"));
    connectNote->setAlignment(Qt::AlignRight);
    column->addWidget(connectNote);
    murmletMessage = captionLabel(QString());
    column->addWidget(murmletMessage);
    connection->content().addWidget(unpaired);

    pairingProgress = new ModelSlot<bool>();
    connection->content().addWidget(pairingProgress);
    actionRequiredDetail = captionLabel(QString());
    connection->content().addWidget(actionRequiredDetail);
    actionRequiredButtons = new ModelSlot<std::vector<SettingsButton>>();
    connection->content().addWidget(actionRequiredButtons);
  }

  // The key only names the card here. The visible title is set in render(), since it changes with
  // the language, so a new section needs its key in both places.
  SectionCard* section(QVBoxLayout& page, const std::string& titleKey) {
    auto* card = new SectionCard();
    card->setObjectName(qt(titleKey));
    page.addWidget(card);
    return card;
  }

  SwitchRow* addSwitch(SectionCard& card, const Send& send) {
    SwitchRow* row = SwitchRow::make(send);
    card.content().addWidget(row);
    return row;
  }

  // Needs build() to have run, and may be called at any time after that, even from the handlers of
  // the controls it updates. The order at the start matters: saved address, then draft, then
  // model.
  void render() {
    const AppState state = context.currentState();
    // The outer optional is empty until the first rendering, which only records the address; the
    // inner one is empty while none is saved. A step from "a" to "b" synchronises the draft, while
    // a rendering with "b" again leaves it alone.
    if (lastSavedAddress && *lastSavedAddress != state.deploymentURL) {
      synchronizeAddressDraft(*draft, state.deploymentURL);
    }
    // Fills the outer optional even when no address is saved, so that the first address saved
    // later counts as a change.
    lastSavedAddress = state.deploymentURL;
    // Comes after the synchronisation above, because the model reads the draft.
    const SettingsViewModel m = model();
    const Text text = [this](const std::string& key) { return this->text(key); };
    const Send send = sender();
    const AppLanguagePreference languageInForce = context.localization.effectiveLanguage();

    setShown(*recorderFrame, m.recorder.has_value());
    if (m.recorder) recorder->update(*m.recorder, text);

    connection->setTitle(text("settings.connection.section"));
    const ConnectionSectionModel& c = m.connection;
    setShown(*paired, c.paired);
    setShown(*unpaired, !c.paired);
    // Only the visible half is updated. While paired, the field does not follow the draft; it
    // catches up in the first rendering without a pairing.
    if (c.paired) {
      setLabelText(*pairedTitle, text("connection.paired"));
      setShown(*pairedAddress, c.pairedAddress.has_value());
      if (c.pairedAddress) setLabelText(*pairedAddress, qt(*c.pairedAddress));
      setShown(*disconnect, c.disconnect.has_value());
      if (c.disconnect) disconnect->update(*c.disconnect, text);
    } else {
      setLabelText(*addressTitle, text("settings.murmletURL"));
      // Only a copy of the saved address changes the field; what the user types stays as typed.
      if (addressField->text().toStdString() != draft->draft) addressField->setText(qt(draft->draft));
      addressField->setPlaceholderText(text("settings.murmletURL"));
      addressField->setAccessibleName(text("settings.murmletURL"));
      addressField->setEnabled(c.addressFieldEnabled);
      setShown(*connectOnboarding, c.connectOnboarding.has_value());
      if (c.connectOnboarding) connectOnboarding->update(*c.connectOnboarding, text);
      // The onboarding button replaces the whole row with Save and Connect, so the two never
      // appear together.
      setShown(*saveRow, !c.connectOnboarding.has_value());
      setShown(*save, c.save.has_value());
      if (c.save) save->update(*c.save, text);
      setShown(*connect, c.connect.has_value());
      if (c.connect) connect->update(*c.connect, text);
      setShown(*connectNote, c.connectNoteKey.has_value());
      if (c.connectNoteKey) setLabelText(*connectNote, text(*c.connectNoteKey));
      setLabelText(*murmletMessage, text("setup.murmlet.message"));
    }
    // Stands outside the branches above: progress and required action are decided by the model
    // alone, whichever half is shown.
    if (c.showsPairingProgress) {
      pairingProgress->present(true, languageInForce, [&] {
        return buildPairingProgressCard(text, [send] { send(intent::CancelPairing{}); });
      });
    } else {
      pairingProgress->absent();
    }
    setShown(*actionRequiredDetail, c.actionRequiredDetailKey.has_value());
    if (c.actionRequiredDetailKey) setLabelText(*actionRequiredDetail, text(*c.actionRequiredDetailKey));
    if (c.actionRequiredButtons.empty()) {
      actionRequiredButtons->absent();
    } else {
      actionRequiredButtons->present(c.actionRequiredButtons, languageInForce,
                                     [&] { return buildButtons(c.actionRequiredButtons, text, send); });
    }

    upload->setTitle(text("settings.recordingUpload"));
    for (std::size_t i = 0; i < uploadSwitches.size() && i < m.upload.size(); ++i) {
      uploadSwitches[i]->update(m.upload[i], text);
    }

    general->setTitle(text("settings.general.section"));
    std::vector<QString> languages;
    // Position 0 stays selected if the preference is not in the list. The same holds for the theme
    // below.
    int languageIndex = 0;
    for (std::size_t i = 0; i < kAllAppLanguagePreferences.size(); ++i) {
      languages.push_back(text(languageTitleKey(kAllAppLanguagePreferences[i])));
      // Marks the preference that was set, not languageInForce, which is what the slots get to
      // tell one translation from another.
      if (kAllAppLanguagePreferences[i] == context.localization.preference()) languageIndex = static_cast<int>(i);
    }
    updateChoices(*language, languages, languageIndex);
    languageRow->setTexts(text("settings.language"), std::nullopt);
    std::vector<QString> themes;
    int themeIndex = 0;
    // Read from the defaults at every rendering and not kept in a member, so the box follows
    // whatever was stored last.
    const CompanionAppearance appearance = loadCompanionAppearance(*defaults);
    for (std::size_t i = 0; i < kAllCompanionAppearances.size(); ++i) {
      themes.push_back(text(titleKey(kAllCompanionAppearances[i])));
      if (kAllCompanionAppearances[i] == appearance) themeIndex = static_cast<int>(i);
    }
    updateChoices(*theme, themes, themeIndex);
    themeRow->setTexts(text("settings.theme"), std::nullopt);
    openAtLogin->update(m.openAtLogin, text);
    // The callback is optional; without it the page shows the plain detail text, as when closing
    // does not quit.
    const bool closingQuits = context.closingWindowQuits && context.closingWindowQuits();
    setLabelText(*closeWindow,
                 text(closingQuits ? "settings.closeWindow.detailWithoutTray" : "settings.closeWindow.detail"));

    automation->setTitle(text("settings.recordingAutomation.section"));
    for (std::size_t i = 0; i < automationSwitches.size() && i < m.automation.size(); ++i) {
      automationSwitches[i]->update(m.automation[i], text);
    }
    std::vector<QString> delays;
    // Emptied first and refilled in the same loop as the titles; otherwise old intents would stay
    // in front and an index would pick the wrong delay.
    delayIntents.clear();
    for (const SettingsChoice& choice : m.stopDelayChoices) {
      delays.push_back(text(choice.titleKey));
      delayIntents.push_back(choice.intent);
    }
    // The selection is a position in stopDelayChoices. Without one, -1 leaves the box blank
    // instead of pointing at a delay that is not set.
    updateChoices(*delay, delays, m.selectedStopDelay ? static_cast<int>(*m.selectedStopDelay) : -1);
    delayRow->setTexts(text("settings.stopDelay"), std::nullopt);
    askBeforeStopping->update(m.askBeforeStopping, text);

    permissions->setTitle(text("settings.permissions.section"));
    for (std::size_t i = 0; i < permissionRows.size() && i < m.permissions.size(); ++i) {
      permissionRows[i]->update(m.permissions[i], text);
    }
    setShown(*deniedWarning, m.showsNotificationDeniedWarning);
    // Set even while hidden, so the warning has the right language whenever it appears.
    setLabelText(*deniedWarning, text("settings.notificationPermission.deniedWarning"));
    sounds->update(m.playsNotificationSounds, text);

    advanced->setTitle(text("settings.advanced"));
    setButtonTitle(*disclosure, text("menu.details"));
    // The button's own checked state is the only record of whether the details are open, which is
    // why render() reads it and does not set it.
    if (disclosure->isChecked()) {
      details->present(m.dimensions, languageInForce, [&] { return buildDimensions(m.dimensions, text); });
    } else {
      details->absent();
    }
    if (m.advancedButtons.empty()) {
      advancedButtons->absent();
    } else {
      advancedButtons->present(m.advancedButtons, languageInForce,
                               [&] { return buildButtons(m.advancedButtons, text, send); });
    }
    quit->update(m.quit, text);
  }
};

CompanionSettingsView::CompanionSettingsView(ViewContext context, std::shared_ptr<UserDefaults> defaults,
                                             std::shared_ptr<AddressDraft> draft, bool showsRecorder,
                                             std::function<void(CompanionAppearance)> appearanceChanged)
    : d_(std::make_unique<Private>(context, std::move(defaults), std::move(draft), showsRecorder,
                                   std::move(appearanceChanged))) {
  // Lets the page take the scroll area's width rather than keep its own preferred size.
  d_->widget->setWidgetResizable(true);
  d_->widget->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(20, 12, 20, 20);
  layout->setSpacing(14);
  d_->build(*layout);
  // Comes after the page has its layout, which Qt requires for the contents to show. The scroll
  // area owns the page from here on. The texts are still missing until render() or appeared() is
  // called.
  d_->widget->setWidget(page);
}

CompanionSettingsView::~CompanionSettingsView() = default;

QWidget* CompanionSettingsView::widget() const { return d_->widget.get(); }

void CompanionSettingsView::setShowsRecorder(bool showsRecorder) {
  // An unchanged value returns early, so repeated calls cost no rendering.
  if (d_->showsRecorder == showsRecorder) return;
  d_->showsRecorder = showsRecorder;
  render();
}

void CompanionSettingsView::appeared() {
  const AppState state = d_->context.currentState();
  // Synchronises whenever the page appears, while render() does so only after the saved address
  // changed. Recording the address before rendering keeps render() from taking it for a change and
  // synchronising a second time.
  synchronizeAddressDraft(*d_->draft, state.deploymentURL);
  d_->lastSavedAddress = state.deploymentURL;
  render();
}

void CompanionSettingsView::render() { d_->render(); }

}  // namespace lw
