#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/PrivateXServer.h"
#include "support/TempDirectory.h"

namespace lw::test {

// An X server of a test executable's own (Xvfb on a display number it picks itself, of the given
// screen size) and the GUI's QApplication on it, on the test's main thread; closing the last
// window does not quit. Without Xvfb installed nothing is started: the tests skip themselves.
// A style, when given, makes drawn pages the same on every machine; without one the window has
// what Qt gives it on a desktop without a platform theme, as a user's would.
class XServerQtEnvironment final : public ::testing::Environment {
 public:
  explicit XServerQtEnvironment(std::string screen, std::optional<QString> style = std::nullopt)
      : screen_(std::move(screen)), style_(std::move(style)) {}

  void SetUp() override {
    if (findXvfb().empty()) return;
    xserver_ = std::make_unique<PrivateXServer>(folder_.path(), screen_);
    ::setenv("DISPLAY", xserver_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    if (style_) QApplication::setStyle(*style_);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {
    app_.reset();
    xserver_.reset();
  }

 private:
  std::string screen_;
  std::optional<QString> style_;
  TempDirectory folder_;
  std::unique_ptr<PrivateXServer> xserver_;
  int argc_ = 1;
  char name_[16] = "lw_xvfb_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace lw::test
