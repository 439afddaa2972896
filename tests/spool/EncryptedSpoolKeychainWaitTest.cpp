// A keyring that waits for its user (a locked collection shows an unlock prompt with no end)
// while one recording's key is read: the spool's other work goes on meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// Generous: the waits below end on an event, this only bounds a test that would hang.
constexpr auto kPatience = 60s;

// The in-memory keychain, except that reads of one account wait until the test lets them go.
class WaitingKeychain final : public Keychain {
 public:
  WaitingKeychain(std::shared_ptr<Keychain> inner, std::string account)
      : inner_(std::move(inner)), account_(std::move(account)) {}

  void add(std::string_view service, std::string_view account,
           std::span<const std::uint8_t> data) override {
    inner_->add(service, account, data);
  }
  std::optional<crypto::SecureBytes> copy(std::string_view service,
                                          std::string_view account) override {
    if (account == account_) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return inner_->copy(service, account);
  }
  void update(std::string_view service, std::string_view account,
              std::span<const std::uint8_t> data) override {
    inner_->update(service, account, data);
  }
  bool deleteItem(std::string_view service, std::string_view account) override {
    return inner_->deleteItem(service, account);
  }

  bool awaitWaitingReader() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return waiting_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<Keychain> inner_;
  std::string account_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool released_ = false;
};

class EncryptedSpoolKeychainWait : public SpoolStoreTest {};

TEST_F(EncryptedSpoolKeychainWait, AnUploadWaitingForTheKeyringDoesNotHoldUpAnotherRecordingsCommit) {
  const std::string uploaded = "rec-0002-uploaded";
  spool->createRecording(openManifest(uploaded));
  const std::vector<std::uint8_t> audio = patternBytes(70'000);
  storePart(SpoolTrack::microphone, 0, audio, uploaded);
  spool->createRecording(openManifest());

  // The uploads' spool instance, over the same root and lock, reading through the waiting keyring.
  auto waiting = std::make_shared<WaitingKeychain>(keychain, uploaded);
  auto random = std::make_shared<SystemRandomness>();
  EncryptedSpool uploads(root(), std::make_shared<SecretServiceRecordingKeyStore>(waiting, random),
                         random, capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
  std::vector<std::uint8_t> streamed;
  std::thread upload([&] {
    uploads.streamDecryptedPart(uploaded, SpoolTrack::microphone, 0,
                                [&](std::span<const std::uint8_t> chunk) {
                                  streamed.insert(streamed.end(), chunk.begin(), chunk.end());
                                });
  });
  ASSERT_TRUE(waiting->awaitWaitingReader());

  // Capture of the new recording commits its part while the keyring still waits.
  auto commit = std::async(std::launch::async, [&] {
    return storePart(SpoolTrack::microphone, 0, patternBytes(5'000, 2));
  });
  const bool committedWhileWaiting = commit.wait_for(kPatience) == std::future_status::ready;
  waiting->release();
  upload.join();
  EXPECT_TRUE(committedWhileWaiting);
  EXPECT_EQ(commit.get().sequence, 0);
  EXPECT_EQ(streamed, audio);
}

}  // namespace
}  // namespace lw::test
