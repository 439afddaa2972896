#include "app/shell/MainWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QResizeEvent>
#include <QLayout>
#include <QList>
#include <QScrollArea>
#include <QStyle>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <functional>
#include <utility>

#include "app/shell/MainWindowContentProjection.h"
#include "core/async/SystemClock.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionAppearance.h"
#include "ui/CompanionViews.h"
#include "ui/QtAlertPresenter.h"

namespace lw {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QColor toQColor(const RgbColor& c) {
  return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue));
}

// The footer's link: plain text, the accent colour while hovered, the secondary style otherwise.
class FooterLink final : public QLabel {
 public:
  explicit FooterLink(std::function<void()> activated) : activated_(std::move(activated)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setContentsMargins(20, 12, 20, 12);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    setFont(small);
    applyHover();
  }
  bool isHovered() const { return hovered_; }

 protected:
  void enterEvent(QEnterEvent* event) override {
    hovered_ = true;
    applyHover();
    QLabel::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered_ = false;
    applyHover();
    QLabel::leaveEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (activated_) activated_();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !applying_) applyHover();
  }

 private:
  void applyHover() {
    applying_ = true;
    QPalette palette = this->palette();
    const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
    QColor color = hovered_ ? toQColor(paletteColor(PaletteColor::accent, dark))
                            : palette.color(QPalette::Disabled, QPalette::WindowText);
    palette.setColor(QPalette::WindowText, color);
    setPalette(palette);
    applying_ = false;
  }

  std::function<void()> activated_;
  bool hovered_ = false;
  bool applying_ = false;
};

// A widget's new size hint reaches its parent's layout through a posted layout request, one level
// per turn of the event loop and not at all through widgets that were never shown: a page not yet
// shown would measure from stale hints. Every layout is brought up to date, innermost first.
void bringLayoutsUpToDate(QWidget& root) {
  root.ensurePolished();
  const QList<QWidget*> widgets = root.findChildren<QWidget*>();
  for (auto widget = widgets.rbegin(); widget != widgets.rend(); ++widget) {
    if (QLayout* layout = (*widget)->layout()) {
      layout->invalidate();
      layout->activate();
    }
  }
  if (QLayout* layout = root.layout()) {
    layout->invalidate();
    layout->activate();
  }
}

// Tells the controller about the window's closing, its move to another screen, its new sizes and
// the application's palette or theme changing under it.
class WindowEvents final : public QObject {
 public:
  WindowEvents(std::function<void()> closing, std::function<void()> screenChanged,
               std::function<void(QSize)> resized, std::function<void()> desktopChanged)
      : closing_(std::move(closing)), screenChanged_(std::move(screenChanged)), resized_(std::move(resized)),
        desktopChanged_(std::move(desktopChanged)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Close:
        if (closing_) closing_();
        break;
      case QEvent::ScreenChangeInternal:
        if (screenChanged_) screenChanged_();
        break;
      case QEvent::Resize:
        if (resized_) resized_(static_cast<QResizeEvent*>(event)->size());
        break;
      case QEvent::ApplicationPaletteChange:
      case QEvent::ThemeChange:
        if (desktopChanged_) desktopChanged_();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> closing_;
  std::function<void()> screenChanged_;
  std::function<void(QSize)> resized_;
  std::function<void()> desktopChanged_;
};

// Tells of each layout request and resize of the widget it watches.
class LayoutWatcher final : public QObject {
 public:
  explicit LayoutWatcher(std::function<void()> changed) : changed_(std::move(changed)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) changed_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

struct MainWindowController::Private : std::enable_shared_from_this<Private> {
  Dependencies deps;
  MainWindowNavigation navigation;
  double dashboardHeight = 830.0;
  bool didPresentAutomatically = false;
  std::int64_t nextGeneration = 0;
  std::optional<std::int64_t> pendingGeneration;
  std::optional<double> lastReportedHeight;

  // The window and the view it hosts, built on the first presentation.
  std::unique_ptr<QWidget> window;
  std::unique_ptr<WindowEvents> windowEvents;
  std::unique_ptr<LayoutWatcher> heightWatcher;
  // Sees both pages' columns settle, so that the window follows what they need.
  std::unique_ptr<LayoutWatcher> widthWatcher;
  QStackedWidget* pages = nullptr;
  QWidget* dashboardColumn = nullptr;
  QWidget* settingsPage = nullptr;
  QVBoxLayout* settingsColumn = nullptr;
  std::unique_ptr<CompanionWindowHeader> dashboardHeader;
  std::unique_ptr<CompanionWindowHeader> settingsHeader;
  std::unique_ptr<CompanionMenuView> menuView;
  std::unique_ptr<CompanionSettingsView> settingsView;
  QPointer<FooterLink> dashboardFooter;
  QPointer<FooterLink> settingsFooter;
  std::shared_ptr<MainWindowConfirmations> confirmations;
  std::shared_ptr<AlertPresenting> alerts;
  bool drawsDark = false;
  // The size the controller last gave the window: any other size is the user's.
  std::optional<QSize> requestedSize;
  // The user's size, waiting a moment before it is stored: a drag resizes many times.
  QTimer rememberSizeTimer;

  explicit Private(Dependencies d) : deps(std::move(d)) {
    rememberSizeTimer.setSingleShot(true);
    rememberSizeTimer.setInterval(500);
  }

  ViewContext context() {
    return ViewContext{deps.localization,     deps.currentState,
                       [] { return SystemClock().wallNow(); },
                       [] { return readContinuousClock(); },
                       *deps.sink,           deps.settingsPages,
                       deps.recheckPermissions, deps.closingWindowQuits};
  }

  std::weak_ptr<Private> weak() { return weak_from_this(); }

  template <class Method>
  std::function<void()> callback(Method method) {
    return [weak = weak(), method] {
      if (auto self = weak.lock()) std::invoke(method, *self);
    };
  }

  bool desktopPrefersDark() const {
    if (deps.colorScheme) return deps.colorScheme->prefersDark();
    return QApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
  }

  void applyAppearance() {
    if (!window) return;
    drawsDark = lw::drawsDark(loadCompanionAppearance(*deps.defaults), desktopPrefersDark());
    applyCompanionAppearance(*window, drawsDark);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, toQColor(paletteColor(PaletteColor::windowBackground, drawsDark)));
    palette.setColor(QPalette::Highlight, toQColor(paletteColor(PaletteColor::accent, drawsDark)));
    window->setPalette(palette);
    // Colours the views set from the palette (the warning symbol) are set again.
    render();
  }

  FooterLink* makeFooter() {
    auto* footer = new FooterLink([weak = weak()] {
      if (auto self = weak.lock(); self && self->deps.openURL) self->deps.openURL(std::string(kMakerWebAddress));
    });
    footer->setText(qt(deps.localization.string("dashboard.footer")));
    return footer;
  }

  void makeWindow() {
    window = std::make_unique<QWidget>();
    window->setWindowTitle(qt(deps.localization.string("menu.title")));
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto* outer = new QVBoxLayout(window.get());
    outer->setContentsMargins(0, 0, 0, 0);
    pages = new QStackedWidget(window.get());
    outer->addWidget(pages);

    // The dashboard page: header, the menu view and the footer, scrolled when taller than the
    // window.
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    dashboardColumn = new QWidget();
    auto* dashboardLayout = new QVBoxLayout(dashboardColumn);
    dashboardLayout->setContentsMargins(0, 0, 0, 0);
    dashboardLayout->setSpacing(0);
    dashboardHeader = std::make_unique<CompanionWindowHeader>(deps.localization, callback(&Private::presentSettings),
                                                              callback(&Private::closeSettings), deps.openURL);
    dashboardLayout->addWidget(dashboardHeader->widget());
    menuView = std::make_unique<CompanionMenuView>(context(), callback(&Private::presentSettings));
    dashboardLayout->addWidget(menuView->widget());
    dashboardFooter = makeFooter();
    dashboardLayout->addWidget(dashboardFooter);
    dashboardLayout->addStretch(1);
    scroll->setWidget(dashboardColumn);
    pages->addWidget(scroll);
    heightWatcher = std::make_unique<LayoutWatcher>(callback([](Private& self) { self.reportDashboardHeight(); }));
    dashboardColumn->installEventFilter(heightWatcher.get());
    widthWatcher = std::make_unique<LayoutWatcher>([weak = weak()] {
      auto self = weak.lock();
      if (!self || !self->window) return;
      // After the layout has taken the request in.
      QTimer::singleShot(0, self->window.get(), self->callback(&Private::fitPages));
    });

    // The settings page: header, settings and the footer.
    settingsPage = new QWidget();
    settingsColumn = new QVBoxLayout(settingsPage);
    settingsColumn->setContentsMargins(0, 0, 0, 0);
    settingsColumn->setSpacing(0);
    settingsHeader = std::make_unique<CompanionWindowHeader>(deps.localization, callback(&Private::presentSettings),
                                                             callback(&Private::closeSettings), deps.openURL);
    settingsColumn->addWidget(settingsHeader->widget());
    settingsView = std::make_unique<CompanionSettingsView>(
        context(), deps.defaults, navigation.deploymentURLDraft, false, [weak = weak()](CompanionAppearance) {
          if (auto self = weak.lock()) self->applyAppearance();
        });
    settingsColumn->addWidget(settingsView->widget(), 1);
    settingsFooter = makeFooter();
    settingsColumn->addWidget(settingsFooter);
    pages->addWidget(settingsPage);
    dashboardColumn->installEventFilter(widthWatcher.get());
    if (QWidget* settingsContent = static_cast<QScrollArea*>(settingsView->widget())->widget()) {
      settingsContent->installEventFilter(widthWatcher.get());
    }

    windowEvents = std::make_unique<WindowEvents>(
        callback(&Private::windowShouldClose), callback([](Private& self) { self.resizeWindow(); }),
        [weak = weak()](QSize size) {
          if (auto self = weak.lock()) self->windowResized(size);
        },
        callback([](Private& self) { self.desktopAppearanceChanged(); }));
    window->installEventFilter(windowEvents.get());

    alerts = deps.alerts ? deps.alerts : std::make_shared<QtAlertPresenter>(window.get());
    confirmations = MainWindowConfirmations::make(deps.localization, deps.sink, alerts, deps.afterSentIntents);
    confirmations->update(deps.currentState());
    QObject::connect(&rememberSizeTimer, &QTimer::timeout, window.get(), callback(&Private::rememberSize));

    // Both pages are drawn once, so that the narrowest width knows them both.
    applyAppearance();
    renderBothPages();
    updateMinimumSize();
    const std::optional<QSize> remembered = rememberedSize();
    const QSize initial = remembered ? remembered->expandedTo(window->minimumSize())
                                     : QSize(std::max(kContentWidth, window->minimumWidth()),
                                             static_cast<int>(dashboardHeight));
    setWindowGeometry(QRect(QPoint(0, 0), initial));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect available = screen->availableGeometry();
      setWindowGeometry(QRect(available.center() - QPoint(initial.width() / 2, initial.height() / 2), initial));
    }
    render();
  }

  void renderBothPages() {
    const MainWindowContentProjection projection = MainWindowContentProjection::fromState(deps.currentState());
    settingsView->setShowsRecorder(projection.showsRecordingStatus || projection.criticalAction.has_value());
    settingsHeader->render(true, true, std::nullopt);
    settingsView->render();
    dashboardHeader->render(false, !projection.showsSetup, projection.meetingsURL);
    menuView->render();
  }

  void render() {
    if (!window || !menuView) return;
    const MainWindowContentProjection projection = MainWindowContentProjection::fromState(deps.currentState());
    const bool settingsPage = navigation.showsSettings && !projection.showsSetup;
    if (settingsPage) {
      const bool wasShown = pages->currentIndex() == 1;
      settingsView->setShowsRecorder(projection.showsRecordingStatus || projection.criticalAction.has_value());
      settingsHeader->render(true, true, std::nullopt);
      if (wasShown) {
        settingsView->render();
      } else {
        settingsView->appeared();
      }
      pages->setCurrentIndex(1);
    } else {
      dashboardHeader->render(false, !projection.showsSetup, projection.meetingsURL);
      menuView->render();
      pages->setCurrentIndex(0);
    }
    updateMinimumSize();
  }

  // The narrowest window in which neither page cuts anything off: the wider of the two pages,
  // each as drawn in the language in force, with room for a scroll bar. Every layout is brought
  // up to date first: on an X server a page's new content reaches its hints only turns of the
  // event loop later, and a window sized from the old ones showed a horizontal scroll bar.
  void updateMinimumSize() {
    if (!window) return;
    bringLayoutsUpToDate(*window);
    fitPages();
  }

  // The same from the hints as they are, once a page's layout has settled by itself (a text that
  // grew, a row that appeared): nothing is invalidated here, so the settling ends.
  void fitPages() {
    if (!window) return;
    const int scrollBar = window->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    auto* settingsScroll = static_cast<QScrollArea*>(settingsView->widget());
    const int settingsWidth =
        std::max({settingsHeader->widget()->minimumSizeHint().width(),
                  settingsScroll->widget()->minimumSizeHint().width() + scrollBar,
                  settingsFooter ? settingsFooter->minimumSizeHint().width() : 0});
    const int dashboardWidth = dashboardColumn->minimumSizeHint().width() + scrollBar;
    const QSize minimum(std::max(settingsWidth, dashboardWidth), kMinimumHeight);
    if (window->minimumSize() == minimum) return;
    // Grown by the controller, not by the user: the user's size is not taken from it.
    if (window->width() < minimum.width() || window->height() < minimum.height()) {
      setWindowGeometry(QRect(window->geometry().topLeft(), window->size().expandedTo(minimum)));
    }
    window->setMinimumSize(minimum);
  }

  std::optional<QSize> rememberedSize() const {
    const std::optional<std::int64_t> width = deps.defaults->integer(kMainWindowWidthDefaultsKey).value();
    const std::optional<std::int64_t> height = deps.defaults->integer(kMainWindowHeightDefaultsKey).value();
    constexpr std::int64_t kLargest = 100'000;
    if (!width || !height || *width <= 0 || *height <= 0 || *width > kLargest || *height > kLargest) return std::nullopt;
    return QSize(static_cast<int>(*width), static_cast<int>(*height));
  }

  // A size the controller did not ask for is the user's.
  void windowResized(QSize size) {
    if (requestedSize == size) return;
    requestedSize = size;
    rememberSizeTimer.start();
  }

  void rememberSize() {
    // A maximized or full-screen window is the desktop's size, not one the user chose.
    if (!window || window->isMaximized() || window->isFullScreen()) return;
    DefaultsChanges changes;
    changes.setInteger(kMainWindowWidthDefaultsKey, window->width());
    changes.setInteger(kMainWindowHeightDefaultsKey, window->height());
    deps.defaults->apply(std::move(changes));
  }

  void setWindowGeometry(const QRect& frame) {
    requestedSize = frame.size();
    window->setGeometry(frame);
  }

  void reportDashboardHeight() {
    if (!dashboardColumn) return;
    const double height = dashboardColumn->sizeHint().height();
    if (lastReportedHeight == height) return;
    lastReportedHeight = height;
    dashboardHeightDidChange(height);
  }

  void applyState(const AppState& state) {
    const OnboardingState phase = state.onboarding;
    if (!settingsReachable(phase) && navigation.showsSettings) {
      navigation.showsSettings = false;
      resizeWindow();
    }
    if (phase != OnboardingState::checking && !didPresentAutomatically) {
      didPresentAutomatically = true;
      if (phase != OnboardingState::ready) present();
    }
    render();
    if (confirmations) confirmations->update(state);
  }

  void presentDashboard() {
    didPresentAutomatically = true;
    if (navigation.showsSettings) {
      navigation.showsSettings = false;
      resizeWindow();
    }
    present();
  }

  void presentSettings() {
    didPresentAutomatically = true;
    if (settingsReachable(deps.currentState().onboarding)) navigation.showsSettings = true;
    present();
  }

  void closeSettings() {
    navigation.showsSettings = false;
    render();
    resizeWindow();
  }

  void dashboardHeightDidChange(double height) {
    if (navigation.showsSettings || !std::isfinite(height) || height <= 0) return;
    dashboardHeight = height;
    resizeWindow();
  }

  void present() {
    if (!window) makeWindow();
    navigation.isClosingWindow = false;
    render();
    resizeWindow();
    const std::int64_t generation = ++nextGeneration;
    pendingGeneration = generation;
    window->show();
    window->raise();
    window->activateWindow();
    confirmations->windowDidPresent();
    QTimer::singleShot(0, window.get(), [weak = weak(), generation] {
      auto self = weak.lock();
      if (!self) return;
      if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
        if (self->window && self->window->isVisible() && self->pendingGeneration == generation) {
          self->pendingGeneration.reset();
          self->window->raise();
          self->window->activateWindow();
        }
        return;
      }
      QTimer::singleShot(std::chrono::seconds(1), self->window.get(), [weak, generation] {
        auto later = weak.lock();
        if (later && later->pendingGeneration == generation) later->pendingGeneration.reset();
      });
    });
  }

  void completePendingActivation() {
    if (!pendingGeneration || !window) return;
    if (window->isVisible()) {
      pendingGeneration.reset();
      window->raise();
      window->activateWindow();
    }
  }

  void resizeWindow() {
    if (!window) return;
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect available = screen->availableGeometry();
    const QRect frame = window->geometry();
    // A size the user chose stays; otherwise the height follows the page.
    const std::optional<QSize> remembered = rememberedSize();
    const double content = navigation.showsSettings ? kSettingsContentHeight : dashboardHeight;
    const int wanted = remembered ? frame.height() : static_cast<int>(std::ceil(content));
    const int height = std::min(std::max(wanted, window->minimumHeight()), available.height());
    const int width = std::min(std::max(remembered ? frame.width() : kContentWidth, window->minimumWidth()),
                               available.width());
    int top = frame.top();
    // The top edge stays while the window fits below it; otherwise the window moves up just
    // enough, never above the available area.
    if (top + height > available.bottom() + 1) top = available.bottom() + 1 - height;
    top = std::max(top, available.top());
    const QRect next(frame.left(), top, width, height);
    if (next != frame) setWindowGeometry(next);
  }

  void windowShouldClose() {
    navigation.isClosingWindow = true;
    pendingGeneration.reset();
    if (confirmations) confirmations->windowWillClose();
    if (deps.windowClosed) {
      // After the close has been carried out.
      QTimer::singleShot(0, [weak = weak()] {
        if (auto self = weak.lock(); self && self->deps.windowClosed) self->deps.windowClosed();
      });
    }
  }

  void applyLocalization() {
    if (!window) return;
    window->setWindowTitle(qt(deps.localization.string("menu.title")));
    if (dashboardFooter) dashboardFooter->setText(qt(deps.localization.string("dashboard.footer")));
    if (settingsFooter) settingsFooter->setText(qt(deps.localization.string("dashboard.footer")));
    if (confirmations) confirmations->refreshLocalization();
    renderBothPages();
    render();
  }

  void desktopAppearanceChanged() {
    if (!window) return;
    const bool before = drawsDark;
    drawsDark = lw::drawsDark(loadCompanionAppearance(*deps.defaults), desktopPrefersDark());
    if (drawsDark != before) applyAppearance();
  }
};

MainWindowController::MainWindowController(Dependencies dependencies)
    : d_(std::make_shared<Private>(std::move(dependencies))) {}

MainWindowController::~MainWindowController() {
  if (d_->window) d_->window->removeEventFilter(d_->windowEvents.get());
  if (d_->dashboardColumn) {
    d_->dashboardColumn->removeEventFilter(d_->heightWatcher.get());
    d_->dashboardColumn->removeEventFilter(d_->widthWatcher.get());
  }
  if (d_->settingsView) {
    if (QWidget* settingsContent = static_cast<QScrollArea*>(d_->settingsView->widget())->widget()) {
      settingsContent->removeEventFilter(d_->widthWatcher.get());
    }
  }
  d_->confirmations.reset();
}

void MainWindowController::applyState(const AppState& state) { d_->applyState(state); }
void MainWindowController::presentDashboard() { d_->presentDashboard(); }
void MainWindowController::presentSettings() { d_->presentSettings(); }
void MainWindowController::closeSettings() { d_->closeSettings(); }
void MainWindowController::dashboardHeightDidChange(double height) { d_->dashboardHeightDidChange(height); }
void MainWindowController::completePendingActivation() { d_->completePendingActivation(); }
void MainWindowController::applyLocalization() { d_->applyLocalization(); }
void MainWindowController::desktopAppearanceChanged() { d_->desktopAppearanceChanged(); }
CompanionMenuView* MainWindowController::menuView() const { return d_->menuView.get(); }
CompanionSettingsView* MainWindowController::settingsView() const { return d_->settingsView.get(); }
bool MainWindowController::drawsDark() const { return d_->drawsDark; }
QWidget* MainWindowController::window() const { return d_->window.get(); }
const MainWindowNavigation& MainWindowController::navigation() const { return d_->navigation; }
double MainWindowController::dashboardHeight() const { return d_->dashboardHeight; }
bool MainWindowController::didPresentAutomatically() const { return d_->didPresentAutomatically; }
std::optional<std::int64_t> MainWindowController::pendingGeneration() const { return d_->pendingGeneration; }
MainWindowConfirmations* MainWindowController::confirmations() const { return d_->confirmations.get(); }

}  // namespace lw
