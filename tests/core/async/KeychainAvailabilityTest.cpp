// Work that waits for the keyring to answer again resumes when the keychain says it may, never on
// its own, and does not miss an answer that came while it was still trying.

#include "core/async/KeychainAvailability.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>

#include "core/async/Task.h"
#include "support/InMemoryKeychain.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

asio::awaitable<void> waitAfter(std::shared_ptr<KeychainAvailability> availability, std::uint64_t seen, bool* resumed) {
  co_await availability->after(seen);
  *resumed = true;
}

asio::awaitable<void> waitForUnlockWait(std::shared_ptr<KeychainAvailability> availability, std::uint64_t seen,
                                        bool* resumed) {
  co_await availability->afterUnlockWait(seen);
  *resumed = true;
}

TEST(KeychainAvailabilityTest, AWaitResumesOnlyOnceTheKeychainMayAnswerAfterItsTry) {
  asio::io_context context;
  auto keychain = std::make_shared<InMemoryKeychain>();
  keychain->setAnswering(false);
  auto availability = KeychainAvailability::make(context.get_executor(), keychain);

  // A try that failed: the wait goes on until the keychain answers again.
  bool resumed = false;
  spawnTask(context.get_executor(), waitAfter(availability, availability->generation(), &resumed));
  runReady(context);
  EXPECT_FALSE(resumed);
  keychain->setAnswering(true);
  runReady(context);
  EXPECT_TRUE(resumed);

  // The keychain answered while a try was still under way: the wait after it does not wait.
  const std::uint64_t seen = availability->generation();
  keychain->setAnswering(false);
  keychain->setAnswering(true);
  runReady(context);
  bool afterAnAnswerDuringTheTry = false;
  spawnTask(context.get_executor(), waitAfter(availability, seen, &afterAnAnswerDuringTheTry));
  runReady(context);
  EXPECT_TRUE(afterAnAnswerDuringTheTry);

  // Once it is gone, the keychain's news goes nowhere.
  availability.reset();
  keychain->setAnswering(false);
  keychain->setAnswering(true);
  EXPECT_EQ(runReady(context), 0U);
}

// The word that a call waits for its user to unlock the keyring is heard apart from the word that
// the keyring may answer, and likewise not missed when it came during the try.
TEST(KeychainAvailabilityTest, AWaitForAnUnlockIsHeardApartFromAnAnswer) {
  asio::io_context context;
  auto keychain = std::make_shared<InMemoryKeychain>();
  auto availability = KeychainAvailability::make(context.get_executor(), keychain);

  bool began = false;
  spawnTask(context.get_executor(), waitForUnlockWait(availability, availability->unlockWaits(), &began));
  keychain->setAnswering(false);
  keychain->setAnswering(true);
  runReady(context);
  EXPECT_FALSE(began);
  EXPECT_EQ(availability->generation(), 1U);
  keychain->beginUnlockWait();
  runReady(context);
  EXPECT_TRUE(began);

  const std::uint64_t seen = availability->unlockWaits();
  keychain->beginUnlockWait();
  runReady(context);
  bool already = false;
  spawnTask(context.get_executor(), waitForUnlockWait(availability, seen, &already));
  runReady(context);
  EXPECT_TRUE(already);
}

}  // namespace
}  // namespace lw::test
