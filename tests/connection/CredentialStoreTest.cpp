// The device credential in the keychain: its one item, the conditional mutations, the FIFO gate
// and how keychain faults are reported.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"
#include "connection/CredentialStore.h"

namespace lw::test {
namespace {

using Code = DesktopCompanionClientError::Code;

// Equal arguments give equal credentials, so a test can seed the keychain with credential() and
// pass a second credential() as the expected value.
StoredCredential credential(std::string refreshToken = "refresh-0001") {
  return pairedCredential(std::move(refreshToken));
}

// Takes its argument by value, so the caller's credential keeps its own pending key and the two
// differ in that field alone.
StoredCredential withPendingKey(StoredCredential stored) {
  stored.pendingRefreshIdempotencyKey = "key-0123456789abcdefghijklmnopqrstuvwxyzABCD";
  return stored;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Reads from the keychain object and not through store, so a check on what was written does not
  // lean on the load under test.
  std::optional<StoredCredential> stored() { return storedCredential(*keychain); }

  asio::io_context context;
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  // Built from context and keychain, so it has to stay declared after both. Destruction runs the
  // other way round, and the store goes before the io_context whose executor it was given.
  SecretServiceCredentialStore store{context.get_executor(), keychain};
};

TEST_F(CredentialStoreTest, KeepsOneItemThatSaveCreatesAndUpdatesAndDeleteRemoves) {
  EXPECT_EQ(runToEnd(context, store.load()), std::nullopt);
  runToEnd(context, store.save(credential("first")));
  EXPECT_EQ(runToEnd(context, store.load()), credential("first"));
  runToEnd(context, store.save(withPendingKey(credential("second"))));
  EXPECT_EQ(runToEnd(context, store.load()), withPendingKey(credential("second")));
  // The item the rest of the system and a later run find: JSON with camelCase keys.
  const StoredCredential reread = StoredCredential::fromJson(
      json::parseStrict(*keychain->text("com.lumenwarden.companion.desktop-session.v1", "current-device")));
  // The service and account above are written out instead of taken from the constants. If the
  // store starts using another name, this lookup no longer finds the item that earlier runs saved.
  EXPECT_EQ(reread, withPendingKey(credential("second")));

  runToEnd(context, store.deleteCredential());
  EXPECT_EQ(runToEnd(context, store.load()), std::nullopt);
  EXPECT_EQ(outcomeOf(context, store.deleteCredential()), "ok") << "a missing item counts as removed";
  // Both the delete that removed something and the one that found nothing must have given the gate
  // back.
  EXPECT_FALSE(store.mutationGate().isLocked());
}

// The comparison covers the whole credential, not just the refresh token: a different pending key
// or a missing deployment id is enough to refuse the change. An empty expectation matches only an
// empty keychain. The call returns true when the expectation held and false when it did not; a
// false leaves the item untouched.
TEST_F(CredentialStoreTest, ConditionalMutationsActOnlyOnTheExpectedCredential) {
  struct Case {
    const char* name;
    std::optional<StoredCredential> before;
    std::optional<StoredCredential> expected;
    // Serves both operations. In the first case the delete also returns true, although there is
    // nothing to remove, because nothing was expected.
    bool replaceWrites;
  };
  const StoredCredential c = credential();
  const std::vector<Case> cases = {
      {"nothing stored, nothing expected", std::nullopt, std::nullopt, true},
      {"stored, nothing expected", c, std::nullopt, false},
      {"nothing stored, one expected", std::nullopt, c, false},
      {"the expected one stored", c, c, true},
      {"differs only in its pending key", withPendingKey(c), c, false},
      {"differs only in its deployment id", [&] {
         // Works on a copy, since c itself is the expected value in the same row.
         StoredCredential other = c;
         other.deploymentID.reset();
         return other;
       }(), c, false},
  };
  // Its token differs from the one in every case's starting item, so a write that should not have
  // happened shows up in stored().
  const StoredCredential replacement = credential("replacement");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case runs once as a replace and once as a delete. The item is removed first because the
    // round before may have left its replacement behind.
    for (const bool deleting : {false, true}) {
      (void)keychain->items.deleteItem(kCredentialService, kCredentialAccount);
      if (test.before) storeCredential(*keychain, *test.before);
      if (deleting) {
        EXPECT_EQ(runToEnd(context, store.deleteIfMatching(test.expected)), test.replaceWrites);
        EXPECT_EQ(stored(), test.replaceWrites ? std::nullopt : test.before);
      } else {
        EXPECT_EQ(runToEnd(context, store.replace(replacement, test.expected)), test.replaceWrites);
        EXPECT_EQ(stored(), test.replaceWrites ? std::optional(replacement) : test.before);
      }
      EXPECT_FALSE(store.mutationGate().isLocked());
    }
  }
}

// Each replace must read, compare and write under one hold of the gate. If the gate were released
// between the read and the write, both could see refresh-0001, both would return true, and the
// second would silently overwrite the first.
TEST_F(CredentialStoreTest, TwoReplacesExpectingTheSameCredentialLetOnlyTheFirstWrite) {
  storeCredential(*keychain, credential());
  auto first = start(context, store.replace(credential("first"), credential()));
  auto second = start(context, store.replace(credential("second"), credential()));
  runReady(context);
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(second.get()) << "the second read the first one's credential";
  EXPECT_EQ(stored(), credential("first"));
}

// The result depends on the order. Served as queued, a is saved, removed, and b is saved, so the
// replace that expects a finds b and returns false. Had the replace run directly after the first
// save, it would have matched a and returned true.
TEST_F(CredentialStoreTest, MutationsQueuedBehindAHolderRunInTheOrderTheyArrived) {
  // The pairing run holds the gate through its own save; meanwhile others queue up.
  auto held = runToEnd(context, store.mutationGate().acquire());
  auto saveA = start(context, store.save(credential("a")));
  auto removal = start(context, store.deleteCredential());
  auto saveB = start(context, store.save(credential("b")));
  auto replaceC = start(context, store.replace(credential("c"), credential("a")));
  runReady(context);
  // Counts only those waiting; the holder is not among them.
  EXPECT_EQ(store.mutationGate().waiterCount(), 4U);
  EXPECT_EQ(stored(), std::nullopt) << "nothing ran while the gate was held";
  // Dropping the hold frees the gate, but the queued operations make progress only once the
  // context runs again.
  held.reset();
  runReady(context);
  ASSERT_TRUE(saveA.done() && removal.done() && saveB.done() && replaceC.done());
  EXPECT_FALSE(replaceC.get()) << "it found b, not a";
  EXPECT_EQ(stored(), credential("b"));
  EXPECT_FALSE(store.mutationGate().isLocked());
}

// An unavailable keychain gives the same outcome whichever step meets it. Any other fault is named
// after the step that failed: read, write or delete. A replace can therefore end as a failed read
// or a failed write, depending on how far it got.
TEST_F(CredentialStoreTest, KeychainFaultsBecomeTheirCasesAndAlwaysFreeTheGate) {
  struct Case {
    const char* name;
    KeychainOperation failing;
    KeychainError::Code fault;
    std::function<asio::awaitable<void>(CredentialStore&)> operation;
    const char* outcome;
  };
  // voidOf drops the result, so that operations returning a credential or a bool fit the one
  // function type in the table. Only the outcome matters here.
  const auto load = [](CredentialStore& s) -> asio::awaitable<void> { return voidOf(s.load()); };
  // Writes a token other than the seeded one, so a write that slipped through despite the fault
  // would be seen in stored().
  const auto save = [](CredentialStore& s) { return s.save(credential("new")); };
  const auto remove = [](CredentialStore& s) { return s.deleteCredential(); };
  // Expects exactly the seeded credential. Otherwise the replace would stop at the comparison and
  // never reach the update that is meant to fail.
  const auto replace = [](CredentialStore& s) { return voidOf(s.replace(credential("new"), credential())); };
  const auto deleteIf = [](CredentialStore& s) { return voidOf(s.deleteIfMatching(credential())); };
  using Op = KeychainOperation;
  using Fault = KeychainError::Code;
  // No Secret Service, or a keyring that stays locked, is unavailable on every path: never an
  // absent credential, never a write somewhere else.
  const std::vector<Case> cases = {
      {"read, no keychain", Op::copy, Fault::unavailable, load, "keychain_unavailable"},
      {"read, other fault", Op::copy, Fault::failure, load, "keychain_read_failed"},
      {"update, no keychain", Op::update, Fault::unavailable, save, "keychain_unavailable"},
      {"update, other fault", Op::update, Fault::failure, save, "keychain_write_failed"},
      {"delete, no keychain", Op::deleteItem, Fault::unavailable, remove, "keychain_unavailable"},
      {"delete, other fault", Op::deleteItem, Fault::failure, remove, "keychain_delete_failed"},
      {"replace reads, no keychain", Op::copy, Fault::unavailable, replace, "keychain_unavailable"},
      {"replace writes, other fault", Op::update, Fault::failure, replace, "keychain_write_failed"},
      {"deleteIfMatching reads, fault", Op::copy, Fault::failure, deleteIf, "keychain_read_failed"},
      {"deleteIfMatching removes, no keychain", Op::deleteItem, Fault::unavailable, deleteIf, "keychain_unavailable"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // With an item in place, save gets by with its update; the add is tried only when there is
    // nothing to update.
    storeCredential(*keychain, credential());
    // Armed after the item is seeded, so that the fault meets the operation and not the
    // preparation.
    keychain->failNext(test.failing, kCredentialService, test.fault);
    EXPECT_EQ(outcomeOf(context, test.operation(store)), test.outcome);
    EXPECT_FALSE(store.mutationGate().isLocked());
    EXPECT_EQ(stored(), credential()) << "a failed mutation leaves the item as it was";
  }
}

TEST_F(CredentialStoreTest, AMissingItemIsCreatedAndADuplicateOnCreateIsAFailedWrite) {
  runToEnd(context, store.save(credential()));
  EXPECT_EQ(stored(), credential());

  (void)keychain->items.deleteItem(kCredentialService, kCredentialAccount);
  // Another process created the item between our update and our add.
  keychain->failNext(KeychainOperation::add, kCredentialService, KeychainError::Code::duplicateItem);
  // The duplicate is reported to the caller and not turned into a second update, so the other
  // process's item is not overwritten unseen.
  EXPECT_EQ(outcomeOf(context, store.save(credential())), "keychain_write_failed");
  // The failed add left no item behind, so this save gets as far as the add again.
  keychain->failNext(KeychainOperation::add, kCredentialService, KeychainError::Code::unavailable);
  EXPECT_EQ(outcomeOf(context, store.save(credential())), "keychain_unavailable");
}

TEST_F(CredentialStoreTest, AStoredValueThatIsNoCredentialIsMalformedAndStaysInPlace) {
  // The samples fail at different depths: text that is not JSON, an object without any keys, one
  // lacking its deviceID, and one with every required key but a deployment id that is not allowed.
  // All end in the same outcome.
  const std::vector<std::string> broken = {"not json", "{}", R"({"deploymentURL":"x","refreshToken":"y"})",
                                           R"({"deploymentURL":"x","refreshToken":"y","deviceID":"z","deploymentID":"a b"})"};
  for (const std::string& bytes : broken) {
    SCOPED_TRACE(bytes);
    keychain->put(kCredentialService, kCredentialAccount, bytes);
    EXPECT_EQ(outcomeOf(context, store.load()), "keychain_malformed");
    // Expecting nothing must not match here. If an unreadable item counted as absent, this replace
    // would overwrite it and the delete below would remove it.
    EXPECT_EQ(outcomeOf(context, store.replace(credential(), std::nullopt)), "keychain_malformed");
    EXPECT_EQ(outcomeOf(context, store.deleteIfMatching(std::nullopt)), "keychain_malformed");
    EXPECT_FALSE(store.mutationGate().isLocked());
    EXPECT_EQ(keychain->text(kCredentialService, kCredentialAccount), bytes);
  }
  // An empty item is no absent credential either.
  keychain->answerNextCopy(kCredentialService, crypto::SecureBytes());
  EXPECT_EQ(outcomeOf(context, store.load()), "keychain_malformed");
}

TEST_F(CredentialStoreTest, EveryWrittenCredentialRecordsTheAddressItsDeviceCameFrom) {
  runToEnd(context, store.save(credential()));
  EXPECT_EQ(recordedDeviceAddress(*keychain, "deployment_0001", "device_0001"), "https://lumen.example.com/");
  // The first address stays: a later credential cannot move a device id to another address.
  StoredCredential moved = credential();
  // The device and deployment ids stay the same, so this save meets the record made by the first
  // one. The save itself still succeeds; only the recorded address is kept.
  moved.deploymentURL = "https://elsewhere.example.com/";
  runToEnd(context, store.save(moved));
  EXPECT_EQ(recordedDeviceAddress(*keychain, "deployment_0001", "device_0001"), "https://lumen.example.com/");
  // Records are kept per device id, so a second device of the same deployment has none until its
  // own credential is written.
  EXPECT_EQ(recordedDeviceAddress(*keychain, "deployment_0001", "device_0002"), std::nullopt);
}

// The hold lives in the coroutine's frame and is released when the coroutine ends, after the id is
// recorded; that lets the next waiter in. Gate and order are held as pointers, so both must
// outlive every started turn.
asio::awaitable<void> takeTurn(CredentialStoreMutationGate* gate, std::vector<int>* order, int id) {
  const CredentialStoreMutationGate::Hold hold = co_await gate->acquire();
  order->push_back(id);
}

TEST(CredentialStoreMutationGate, ServesWaitersInArrivalOrderEachOnce) {
  asio::io_context context;
  CredentialStoreMutationGate gate;
  std::vector<int> served;
  auto held = runToEnd(context, gate.acquire());
  std::vector<Started<void>> waiters;
  for (int id = 1; id <= 3; ++id) waiters.push_back(start(context, takeTurn(&gate, &served, id)));
  runReady(context);
  EXPECT_TRUE(served.empty()) << "the gate is held";
  EXPECT_EQ(gate.waiterCount(), 3U);
  held.reset();
  // One pass is enough for all three: each turn ends by releasing its hold, which makes the next
  // one ready.
  runReady(context);
  EXPECT_EQ(served, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(gate.isLocked());
  EXPECT_EQ(gate.waiterCount(), 0U);
}

TEST(CredentialStoreMutationGate, HandsTheGateStraightToTheNextWaiter) {
  asio::io_context context;
  CredentialStoreMutationGate gate;
  auto held = runToEnd(context, gate.acquire());
  auto waiter = start(context, gate.acquire());
  runReady(context);
  held.reset();
  // Between the release and the waiter's turn nobody else can take it.
  EXPECT_TRUE(gate.isLocked());
  // Arrives after the release but before the waiter has run. Were the gate briefly free, this call
  // could take it and overtake the waiter.
  auto late = start(context, gate.acquire());
  runReady(context);
  ASSERT_TRUE(waiter.done());
  EXPECT_FALSE(late.done());
  // The finished coroutine's result is the hold itself, so the gate stays taken until that result
  // is reset, and only then can the late caller finish.
  waiter.get().reset();
  runReady(context);
  EXPECT_TRUE(late.done());
}

}  // namespace
}  // namespace lw::test
