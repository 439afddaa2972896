// Screenshots of the dashboard, settings and setup views, drawn by a real X server in both
// appearances: each must show its page, not an empty window, in the appearance's background.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/InMemoryUserDefaults.h"
#include "support/PrivateXServer.h"
#include "support/TempDirectory.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionViews.h"
#include "ui/UserIntentSink.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

constexpr int kStartTimeoutMs = 10000;

class NoSink final : public UserIntentSink {
 public:
  void send(const UserIntent&) override {}
  bool applicationHasTerminated() const override { return false; }
};

// The background of the appearance, where the page leaves the window bare.
QColor windowBackground(bool dark) {
  const RgbColor c = paletteColor(PaletteColor::windowBackground, dark);
  return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue));
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

TEST(ViewScreenshotsTest, EachViewIsDrawnInTheLightAndTheDarkAppearance) {
  if (test::findXvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
  test::TempDirectory temp;
  test::PrivateXServer server(temp.path());
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  int argc = 1;
  char name[] = "lw_ui_screenshot_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));

  auto defaults = std::make_shared<test::InMemoryUserDefaults>();
  AppLocalization localization(defaults, {"en"}, LocalizationTables::load(LW_RESOURCES_DIR));
  NoSink sink;
  const WallDate now = WallDate(std::chrono::sys_days{std::chrono::year{2026} / 3 / 12}) + 15h;
  AppState state;
  ViewContext context{localization, [&state] { return state; }, [now] { return now; },
                      [] { return ContinuousInstant(1000s); }, sink};
  std::filesystem::create_directories(LW_SCREENSHOT_DIR);

  struct Page {
    std::string name;
    std::function<void()> setUp;
    std::function<void(QVBoxLayout&)> build;
  };
  // The page's view, kept while its window is shown.
  std::shared_ptr<void> keep;
  const Page pages[] = {
      {"dashboard",
       [&] {
         state = AppState{};
         state.connection = ConnectionState::paired;
         state.onboarding = OnboardingState::ready;
         state.session = session::Recording{RecordingCandidate{"system-mix"}};
         state.recordingStartedAt = now - 3725s;
         state.trackHealth = {TrackStatus::healthy, TrackStatus::degraded};
         BackgroundUploadWork work;
         work.recordingID = "rec-1";
         work.phase = BackgroundUploadWork::Phase::uploadFailed;
         work.startedAt = now - 2h;
         work.durationSeconds = 1865;
         work.audioByteCount = 24'500'000;
         state.backgroundUploads.push_back(work);
       },
       [&](QVBoxLayout& layout) {
         auto view = std::make_shared<CompanionMenuView>(context, [] {});
         view->render();
         layout.addWidget(view->widget());
         keep = view;
       }},
      {"settings",
       [&] {
         state = AppState{};
         state.connection = ConnectionState::unpaired;
         state.onboarding = OnboardingState::ready;
         state.deploymentURL = "https://lumenwarden.example";
         state.microphonePermission = PermissionStatus::granted;
       },
       [&](QVBoxLayout& layout) {
         auto view = std::make_shared<CompanionSettingsView>(context, defaults, std::make_shared<AddressDraft>(), false,
                                                             [](CompanionAppearance) {});
         view->appeared();
         layout.addWidget(view->widget());
         keep = view;
       }},
      {"setup",
       [&] {
         state = AppState{};
         state.onboarding = OnboardingState::microphoneSetup;
         state.microphonePermission = PermissionStatus::denied;
       },
       [&](QVBoxLayout& layout) {
         // The dashboard holds the card in its padded column.
         auto view = std::make_shared<CompanionSetupView>(context);
         view->render();
         auto* column = new QWidget();
         auto* padded = new QVBoxLayout(column);
         padded->setContentsMargins(20, 20, 20, 20);
         padded->addWidget(view->widget());
         layout.addWidget(column);
         layout.addStretch(1);
         keep = view;
       }},
  };

  for (const Page& page : pages) {
    for (bool dark : {false, true}) {
      const std::string shot = page.name + (dark ? "-dark" : "-light");
      SCOPED_TRACE(shot);
      page.setUp();
      QWidget window;
      window.setWindowTitle(QString::fromStdString(shot));
      applyCompanionAppearance(window, dark);
      auto* layout = new QVBoxLayout(&window);
      layout->setContentsMargins(0, 0, 0, 0);
      CompanionWindowHeader windowHeader(localization, [] {}, [] {}, [](const std::string&) {});
      windowHeader.render(page.name == "settings", true, "https://lumenwarden.example/meetings");
      layout->addWidget(windowHeader.widget());
      page.build(*layout);
      window.resize(560, 960);
      window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kStartTimeoutMs));
      QApplication::processEvents();

      const QImage image = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
      ASSERT_FALSE(image.isNull());
      ASSERT_TRUE(image.save(QString::fromStdString(std::string(LW_SCREENSHOT_DIR) + "/" + shot + ".png")));
      EXPECT_TRUE(near(image.pixelColor(2, image.height() - 3), windowBackground(dark)))
          << image.pixelColor(2, image.height() - 3).name().toStdString();
      // Drawn, not blank: cards, texts and controls give the picture many colours.
      QSet<QRgb> colours;
      for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
      }
      EXPECT_GT(colours.size(), 32) << shot;
      windowHeader.widget()->setParent(nullptr);
      window.hide();
      keep.reset();
    }
  }
}

}  // namespace
}  // namespace lw
