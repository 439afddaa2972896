// The keyring's answers reach the log: a failed call with what was asked, of which service, how
// long it took and the answer; a read or an update that found nothing at debug level; a call that
// worked and the item's bytes never.

#include "app/shell/LoggingKeychain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/InMemoryKeychain.h"
#include "support/RecordingLogSink.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeyService = "com.lumenwarden.companion.recording-key.v1";

TEST(LoggingKeychainTest, LogsTheKeyringsAnswerToEachFailedCall) {
  const std::vector<std::uint8_t> secret = {0x5e, 0xc7, 0xe7};
  struct Case {
    std::string what;
    bool answering;
    std::function<void(Keychain&)> call;
    std::vector<RecordingLogSink::Entry> lines;
  };
  const std::vector<Case> cases = {
      {"a keyring that gave no answer in time", false,
       [](Keychain& keychain) { EXPECT_THROW(keychain.copy(kKeyService, "rec-0001"), KeychainError); },
       {{LogLevel::notice, "keychain",
         "Keychain read of com.lumenwarden.companion.recording-key.v1 failed after 25.0 s: unavailable"}}},
      // The first store of an item is an update that finds none, then an add: no failure of either.
      {"an update of an item that is not there", true,
       [&](Keychain& keychain) { EXPECT_THROW(keychain.update(kKeyService, "rec-0002", secret), KeychainError); },
       {{LogLevel::debug, "keychain", "Keychain update of com.lumenwarden.companion.recording-key.v1: item_not_found"}}},
      {"a read that finds no item", true,
       [](Keychain& keychain) { EXPECT_FALSE(keychain.copy(kKeyService, "rec-0003").has_value()); },
       {{LogLevel::debug, "keychain", "Keychain read of com.lumenwarden.companion.recording-key.v1: no such item"}}},
      {"calls that work", true,
       [&](Keychain& keychain) {
         keychain.add(kKeyService, "rec-0004", secret);
         EXPECT_TRUE(keychain.copy(kKeyService, "rec-0004").has_value());
         EXPECT_TRUE(keychain.deleteItem(kKeyService, "rec-0004"));
       },
       {}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    auto inner = std::make_shared<InMemoryKeychain>();
    inner->setAnswering(entry.answering);
    auto log = std::make_shared<RecordingLogSink>();
    // Each look at the time is 25 s after the one before: as long as a call at the time limit.
    auto now = std::chrono::steady_clock::time_point{};
    LoggingKeychain keychain(inner, log, [&now] { return now += 25s; });
    entry.call(keychain);
    EXPECT_EQ(log->entries(), entry.lines);
  }
}

}  // namespace
}  // namespace lw::test
