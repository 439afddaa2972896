/*
 * Follows the record the spool keeps at its root for a recording the server is asked to create. A
 * begin writes it as requested under an idempotency key, an advance adds the server's manifest and
 * moves it to serverCreated or lateCreated, and a removal takes it away when state and key both
 * match. The tests check each step through the record file itself, the two listings, and the error
 * code of a refused call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"
#include "spool/SpoolTestManifest.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;
using State = AssociatedCreateRecovery::State;

// Two valid keys, so that a test can offer a record the wrong one and know that only the mismatch
// is refused.
constexpr std::string_view kKey = "create-key-0123456789abcdef";
constexpr std::string_view kOtherKey = "create-key-fedcba9876543210";

class EncryptedSpoolAssociatedCreates : public SpoolStoreTest {
 protected:
  // What the server created for the recording: association and server id present.
  static SpoolManifest created(std::string_view id, std::string_view serverID = "server-0001") {
    // testManifest() also brings the association, and the device and deployment that the late
    // recovery is expected to report.
    SpoolManifest manifest = testManifest();
    manifest.clientRecordingID = std::string(id);
    manifest.serverRecordingID = std::string(serverID);
    return manifest;
  }

  // The record lies beside the recording folders, not in one: it exists before there is any
  // recording, and no test here creates one.
  fs::path recordFile(std::string_view id) const {
    return root() / spool_layout::associatedCreateName(id);
  }

  // Decodes the file directly rather than asking the spool, so a test sees what a later launch
  // would find on disk.
  AssociatedCreateRecovery stored(std::string_view id) const {
    const auto bytes = readFileBytes(recordFile(id));
    return decodeAssociatedCreateRecovery(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), id);
  }
};

TEST_F(EncryptedSpoolAssociatedCreates, BeginIsIdempotentForItsKeyAndRefusesAnother) {
  spool->beginAssociatedCreate("rec-0001-abcdef", kKey);
  spool->beginAssociatedCreate("rec-0001-abcdef", kKey);
  EXPECT_EQ(stored("rec-0001-abcdef"),
            (AssociatedCreateRecovery{"rec-0001-abcdef", std::string(kKey), State::requested, {}}));
  // lstat looks at the entry itself, not at what a link points to; the record must be readable and
  // writable by its owner only.
  struct stat status {};
  ASSERT_EQ(::lstat(recordFile("rec-0001-abcdef").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // An ID already begun is bound to its first key. The other two calls fail on form, an ID of six
  // characters and a key of nine, and the short key is refused before any file appears.
  EXPECT_EQ(spoolErrorOf([&] { spool->beginAssociatedCreate("rec-0001-abcdef", kOtherKey); }),
            Code::duplicatePart);
  EXPECT_EQ(spoolErrorOf([&] { spool->beginAssociatedCreate("rec-01", kKey); }),
            Code::invalidIdentifier);
  EXPECT_EQ(spoolErrorOf([&] { spool->beginAssociatedCreate("rec-0002-abcdef", "short-key"); }),
            Code::invalidIdentifier);
  EXPECT_FALSE(fs::exists(recordFile("rec-0002-abcdef")));
}

TEST_F(EncryptedSpoolAssociatedCreates, ALateCreateIsReportedUntilItIsRemoved) {
  EXPECT_EQ(spool->lateAssociatedCreateRecoveries(), std::nullopt);  // no root yet
  EXPECT_FALSE(spool->hasUnresolvedAssociatedCreate());

  spool->beginAssociatedCreate("rec-0001-abcdef", kKey);
  spool->beginAssociatedCreate("rec-0002-abcdef", kOtherKey);
  // A requested record counts as unresolved, because the server's answer to it is not known yet.
  EXPECT_TRUE(spool->hasUnresolvedAssociatedCreate());
  // The record is found by the manifest's clientRecordingID, so the two can be advanced in either
  // order.
  spool->advanceAssociatedCreate(created("rec-0002-abcdef"), kOtherKey, State::serverCreated);
  spool->advanceAssociatedCreate(created("rec-0001-abcdef", "server-0009"), kKey, State::lateCreated);
  EXPECT_EQ(stored("rec-0001-abcdef").manifest, created("rec-0001-abcdef", "server-0009"));

  // The key comes from the record; the server ID, device and deployment come from the manifest
  // that the advance stored with it.
  EXPECT_EQ(spool->lateAssociatedCreateRecoveries(),
            (LateAssociatedCreateRecovery{"rec-0001-abcdef", std::string(kKey), "server-0009",
                                          "device-0001", "deployment-01"}));
  EXPECT_TRUE(spool->hasUnresolvedAssociatedCreate());

  // Each removal takes only its own state and key.
  EXPECT_EQ(spoolErrorOf([&] { spool->removeServerCreatedAssociatedCreate("rec-0001-abcdef", kKey); }),
            Code::unsafeLayout);
  // The refused removals leave the record in place, or the matching one after them would fail.
  EXPECT_EQ(spoolErrorOf([&] { spool->removeLateCreatedAssociatedCreate("rec-0001-abcdef", kOtherKey); }),
            Code::unsafeLayout);
  spool->removeLateCreatedAssociatedCreate("rec-0001-abcdef", kKey);
  EXPECT_EQ(spool->lateAssociatedCreateRecoveries(), std::nullopt);
  // Only a server-created record is left.
  EXPECT_FALSE(spool->hasUnresolvedAssociatedCreate());
  // Unlike a begin, a removal cannot be repeated: with the record gone, the second call is
  // refused.
  spool->removeServerCreatedAssociatedCreate("rec-0002-abcdef", kOtherKey);
  EXPECT_EQ(spoolErrorOf([&] { spool->removeServerCreatedAssociatedCreate("rec-0002-abcdef", kOtherKey); }),
            Code::unsafeLayout);
}

TEST_F(EncryptedSpoolAssociatedCreates, AdvanceTakesOnlyARequestedRecordWithItsKey) {
  // No record exists yet here either, but the code is invalidManifest and not the unsafeLayout of
  // the next call: the manifest is checked before the record is looked up.
  SpoolManifest unassociated = created("rec-0001-abcdef");
  unassociated.association.reset();
  EXPECT_EQ(spoolErrorOf([&] {
              spool->advanceAssociatedCreate(unassociated, kKey, State::serverCreated);
            }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] {
              spool->advanceAssociatedCreate(created("rec-0001-abcdef"), kKey, State::serverCreated);
            }),
            Code::unsafeLayout);  // nothing begun

  spool->beginAssociatedCreate("rec-0001-abcdef", kKey);
  EXPECT_EQ(spoolErrorOf([&] {
              spool->advanceAssociatedCreate(created("rec-0001-abcdef"), kOtherKey,
                                             State::serverCreated);
            }),
            Code::unsafeLayout);
  // Only a requested record advances. After this call even the right key cannot turn serverCreated
  // into lateCreated.
  spool->advanceAssociatedCreate(created("rec-0001-abcdef"), kKey, State::serverCreated);
  EXPECT_EQ(spoolErrorOf([&] {
              spool->advanceAssociatedCreate(created("rec-0001-abcdef"), kKey, State::lateCreated);
            }),
            Code::unsafeLayout);
  // A begin after the server answered keeps the answer.
  spool->beginAssociatedCreate("rec-0001-abcdef", kKey);
  // Falling back to requested here would lose the server's answer when a caller repeats its begin.
  EXPECT_EQ(stored("rec-0001-abcdef").state, State::serverCreated);
  EXPECT_FALSE(fs::exists(root() / spool_layout::associatedCreateTemporaryName("rec-0001-abcdef")));
}

TEST_F(EncryptedSpoolAssociatedCreates, ListingsRefuseTwoLateCreatesAndLeftoverTemporaries) {
  spool->beginAssociatedCreate("rec-0001-abcdef", kKey);
  spool->beginAssociatedCreate("rec-0002-abcdef", kOtherKey);
  spool->advanceAssociatedCreate(created("rec-0001-abcdef"), kKey, State::lateCreated);
  spool->advanceAssociatedCreate(created("rec-0002-abcdef"), kOtherKey, State::lateCreated);
  // The listing returns at most one late create, so with two it throws rather than choose;
  // removing either one makes it work again.
  EXPECT_EQ(spoolErrorOf([&] { spool->lateAssociatedCreateRecoveries(); }), Code::unsafeLayout);
  spool->removeLateCreatedAssociatedCreate("rec-0002-abcdef", kOtherKey);
  ASSERT_TRUE(spool->lateAssociatedCreateRecoveries().has_value());
  spool->removeLateCreatedAssociatedCreate("rec-0001-abcdef", kKey);

  // What a begin stopped in the middle of its write leaves: a half record under the temporary.
  const fs::path leftover = root() / spool_layout::associatedCreateTemporaryName("rec-0003-abcdef");
  // Mode 0600 is what a proper record has, so the refusals below come from the temporary's
  // presence and not from its permissions.
  writeFileBytes(leftover, {'{', '"', 'c'});
  ::chmod(leftover.c_str(), 0600);
  EXPECT_EQ(spoolErrorOf([&] { spool->lateAssociatedCreateRecoveries(); }), Code::unsafeLayout);
  EXPECT_EQ(spoolErrorOf([&] { spool->hasUnresolvedAssociatedCreate(); }), Code::unsafeLayout);
  // Beginning that create again clears it and publishes the whole record.
  spool->beginAssociatedCreate("rec-0003-abcdef", kKey);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(stored("rec-0003-abcdef").state, State::requested);
  EXPECT_TRUE(spool->hasUnresolvedAssociatedCreate());

  ::chmod(recordFile("rec-0003-abcdef").c_str(), 0644);
  // The same record was accepted a moment ago; only its mode changed, and being readable by others
  // is enough to refuse the listing.
  EXPECT_EQ(spoolErrorOf([&] { spool->hasUnresolvedAssociatedCreate(); }), Code::unsafeLayout);
}

}  // namespace
}  // namespace lw::test
