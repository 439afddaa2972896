#pragma once

#include <asio/awaitable.hpp>

#include <vector>

#include "app/SettingsPageOpening.h"

namespace lw::test {

// Keeps every settings page it is asked to open.
class RecordingSettingsPages final : public SettingsPageOpening {
 public:
  asio::awaitable<void> open(SettingsPage page) override {
    opened.push_back(page);
    co_return;
  }
  std::vector<SettingsPage> opened;
};

}  // namespace lw::test
