#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace lw::test {

// One application object for a whole test executable, on the offscreen platform: no display
// needed. A style, when given, makes drawn pages the same on every machine.
class OffscreenQtEnvironment final : public ::testing::Environment {
 public:
  explicit OffscreenQtEnvironment(std::optional<QString> style = std::nullopt) : style_(std::move(style)) {}

  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
    if (style_) QApplication::setStyle(*style_);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::optional<QString> style_;
  int argc_ = 1;
  char name_[16] = "lw_qt_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace lw::test
