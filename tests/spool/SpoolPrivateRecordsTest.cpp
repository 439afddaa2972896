/*
 * Encodes a valid record, edits its JSON, and checks what the matching decoder then returns or
 * throws. The decoders get the expected recording ID as an argument, and those for reservations
 * and transactions also get the file name, so a record is tested against its surroundings as well
 * as its own fields. Which error comes back depends on the kind of record: transactionMalformed
 * for reservations and transactions, mostly unsafeLayout for tombstones and create recovery, and
 * other cases for markers and policies. The last test needs no JSON and covers only the equality
 * of recovery items.
 */
#include "spool/SpoolPrivateRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/Json.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"
#include "spool/SpoolTestManifest.h"

namespace lw {
namespace {

using Code = SpoolError::Case;
using Json = nlohmann::json;

constexpr const char* kRecording = "rec-0001-abcdef";
// The UUID is lower case and hyphenated, the one spelling the reservation cases below accept in a
// plaintext name.
constexpr const char* kToken = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Runs the callable, drops its result, and turns a SpoolError into its case. An empty optional
// means nothing was thrown, so a decoder that wrongly accepts a record fails the comparison
// instead of passing unnoticed. Exceptions of unrelated types pass through and fail the test.
template <typename Read>
std::optional<Code> privateRecordsErrorOf(Read read) {
  try {
    read();
    return std::nullopt;
  } catch (const SpoolError& error) {
    return error.errorCase();
  }
}

// The sequence appears twice, as the number 7 and inside the plaintext name as 000007. The two
// must agree, so a test that changes one has to rebuild the other.
SpoolPrivateReservation reservation() {
  return {kRecording, SpoolTrack::microphone, 7,
          spool_layout::plaintextNamePrefix(SpoolTrack::microphone, 7) + kToken + ".m4a"};
}

// Takes its first four fields from reservation() and gives the part the same track and sequence.
// The refused cases rely on this agreement, because each of them breaks it or another rule
// starting from a record that decodes.
SpoolTransaction transaction() {
  const auto r = reservation();
  SpoolPart part = test::testPart(SpoolTrack::microphone, 7, 1);
  return {r.recordingID, r.track, r.sequence, r.plaintextName, part};
}

TEST(SpoolPrivateRecords, ReservationsAreReadOnlyWhenConsistentInEveryDetail) {
  const std::string name = ".p11-reservation-microphone-000007.json";
  // Kept as parsed JSON so that each case can edit a copy. The check below decodes the dumped
  // text, which shows that parsing and dumping alone do not make the record invalid.
  const Json valid = Json::parse(encodePrivateReservation(reservation()));
  EXPECT_EQ(decodePrivateReservation(valid.dump(), kRecording, name), reservation());

  // Most rows damage one detail of the record and keep the right file name. The row with the wrong
  // file name does the opposite: its record stays valid and only the name passed to the decoder
  // differs, so the refusal must come from comparing the two.
  const struct {
    const char* name;
    std::function<void(Json&)> mutate;
    std::string fileName;
  } refused[] = {
      {"fifth key", [](Json& r) { r["extra"] = 1; }, name},
      {"snake_case id key", [](Json& r) { r["recording_id"] = r["recordingID"]; r.erase("recordingID"); }, name},
      {"another recording", [](Json& r) { r["recordingID"] = "rec-0002-abcdef"; }, name},
      {"sequence 8 in a 000007 file", [](Json& r) { r["sequence"] = 8; }, name},
      {"upper-case UUID",
       [](Json& r) { r["plaintextName"] = ".p11-plain-microphone-000007-0F8E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B.m4a"; },
       name},
      {"UUID without hyphens",
       [](Json& r) { r["plaintextName"] = ".p11-plain-microphone-000007-0f8e4c2a1b3d4e5f8a9b0c1d2e3f4a5b.m4a"; },
       name},
      {"upper-case extension",
       [](Json& r) { r["plaintextName"] = std::string(".p11-plain-microphone-000007-") + kToken + ".M4A"; }, name},
      {"name leaving the folder",
       [](Json& r) { r["plaintextName"] = std::string(".p11-plain-microphone-000007-../") + kToken + ".m4a"; },
       name},
      {"wrong file name", [](Json&) {}, ".p11-reservation-system-000007.json"},
      {"not JSON", [](Json& r) { r = "{"; }, name},
  };
  for (const auto& c : refused) {
    // mutate edits in place, so each case needs its own copy. Otherwise the damage of one row
    // would carry over and hide whether the next row is refused for its own reason.
    Json record = valid;
    c.mutate(record);
    // A record replaced by a string is passed on as raw text. Dumping it would put quotes around
    // the brace and produce valid JSON, so the case would no longer test a parse failure.
    const std::string text = record.is_string() ? record.get<std::string>() : record.dump();
    EXPECT_EQ(privateRecordsErrorOf([&] { decodePrivateReservation(text, kRecording, c.fileName); }),
              Code::transactionMalformed)
        << c.name;
  }

  // A sequence of seven digits keeps them all, in the record's names and in its file name.
  SpoolPrivateReservation longSequence = reservation();
  // The padding to six digits is a minimum width: 7 is written as 000007, while 1234567 needs
  // seven digits and must not be cut or refused.
  longSequence.sequence = 1'234'567;
  longSequence.plaintextName =
      spool_layout::plaintextNamePrefix(SpoolTrack::microphone, 1'234'567) + kToken + ".m4a";
  EXPECT_EQ(decodePrivateReservation(encodePrivateReservation(longSequence), kRecording,
                                     ".p11-reservation-microphone-1234567.json"),
            longSequence);
}

TEST(SpoolPrivateRecords, TransactionsAreRefusedWhole) {
  const std::string name = ".p11-txn-microphone-000007.json";
  const Json valid = Json::parse(encodeSpoolTransaction(transaction()));
  EXPECT_EQ(decodeSpoolTransaction(valid.dump(), kRecording, name), transaction());

  // The codec may be absent as a whole and then decodes as an empty optional. A codec that is
  // present but lacks its bitrate is refused further down, so the two cases must stay distinct.
  Json withoutCodec = valid;
  withoutCodec["part"].erase("codec");
  EXPECT_FALSE(decodeSpoolTransaction(withoutCodec.dump(), kRecording, name).part.codec.has_value());

  // No row changes the file name here; each one decodes under the name of microphone part 7. The
  // rows reach into the nested part, cipher, codec and timing objects, where unknown keys are
  // refused too. The ciphertext size is lowered from its encoded value, so the case holds whatever
  // size the test part has.
  const struct {
    const char* name;
    std::function<void(Json&)> mutate;
  } refused[] = {
      {"accepted part", [](Json& t) { t["part"]["status"] = "accepted"; }},
      {"part of another track", [](Json& t) { t["part"]["track"] = "system"; }},
      {"part of another sequence", [](Json& t) { t["part"]["sequence"] = 8; }},
      {"codec of 48 kHz",
       [](Json& t) {
         // Both numbers change together, so this row shows that the pair is refused, not which of
         // the two values the decoder rejects.
         t["part"]["codec"]["sample_rate_hz"] = 48'000;
         t["part"]["codec"]["bitrate_bps"] = 96'000;
       }},
      {"codec without bitrate", [](Json& t) { t["part"]["codec"].erase("bitrate_bps"); }},
      {"ciphertext size one short",
       [](Json& t) { t["part"]["cipher"]["ciphertext_byte_size"] = t["part"]["cipher"]["ciphertext_byte_size"].get<int>() - 1; }},
      {"extra part key", [](Json& t) { t["part"]["x"] = 1; }},
      {"extra cipher key", [](Json& t) { t["part"]["cipher"]["x"] = 1; }},
      {"bad nonce", [](Json& t) { t["part"]["cipher"]["nonce_b64"] = "AAECAwQFBgcICQ=="; }},
      {"timing out of order", [](Json& t) { t["part"]["timing"]["start_offset_ns"] = 999'000'000'000ULL; }},
      {"missing part", [](Json& t) { t.erase("part"); }},
  };
  for (const auto& c : refused) {
    Json record = valid;
    c.mutate(record);
    EXPECT_EQ(privateRecordsErrorOf([&] { decodeSpoolTransaction(record.dump(), kRecording, name); }),
              Code::transactionMalformed)
        << c.name;
  }
}

TEST(SpoolPrivateRecords, RootRecordsAreRefusedAsUnsafeLayout) {
  EXPECT_EQ(decodeFinalizationTombstone(R"({"recording_id":"rec-0001-abcdef","state":"complete"})",
                                        kRecording)
                .state,
            FinalizationTombstone::State::complete);
  EXPECT_EQ(privateRecordsErrorOf([] {
              decodeFinalizationTombstone(R"({"recording_id":"rec-0002-abcdef","state":"pending"})",
                                          kRecording);
            }),
            Code::unsafeLayout);

  SpoolManifest manifest = test::testManifest();
  // A recovery in the serverCreated state needs a manifest that carries the server's ID. Without
  // this line the round trip below would be refused, as the last case of this test shows.
  manifest.serverRecordingID = "server-rec-0001";
  const AssociatedCreateRecovery created{kRecording, "idem-key-0123456789abcdef",
                                         AssociatedCreateRecovery::State::serverCreated, manifest};
  const AssociatedCreateRecovery requested{kRecording, "idem-key-0123456789abcdef",
                                           AssociatedCreateRecovery::State::requested, std::nullopt};
  EXPECT_EQ(decodeAssociatedCreateRecovery(encodeAssociatedCreateRecovery(created), kRecording), created);
  EXPECT_EQ(decodeAssociatedCreateRecovery(encodeAssociatedCreateRecovery(requested), kRecording),
            requested);

  const auto refused = [](const Json& record) {
    return privateRecordsErrorOf([&] { decodeAssociatedCreateRecovery(record.dump(), kRecording); });
  };
  // Starts from the created record, so the manifest is still there when the state is changed to
  // requested. The next case is the reverse: no manifest, but a state that demands one.
  Json requestedWithManifest = Json::parse(encodeAssociatedCreateRecovery(created));
  requestedWithManifest["state"] = "requested";
  EXPECT_EQ(refused(requestedWithManifest), Code::unsafeLayout);
  Json createdWithoutManifest = Json::parse(encodeAssociatedCreateRecovery(requested));
  createdWithoutManifest["state"] = "server_created";
  EXPECT_EQ(refused(createdWithoutManifest), Code::unsafeLayout);
  Json withoutKey = Json::parse(encodeAssociatedCreateRecovery(requested));
  // The key has to be present even when there is no manifest to store. Erasing it is the only
  // change to a record that decodes above, so an absent key is not treated as an empty manifest.
  withoutKey.erase("manifest");
  EXPECT_EQ(refused(withoutKey), Code::unsafeLayout);
  Json shortKey = Json::parse(encodeAssociatedCreateRecovery(requested));
  shortKey["idempotency_key"] = "short";
  EXPECT_EQ(refused(shortKey), Code::unsafeLayout);
  Json reordered = Json::parse(encodeAssociatedCreateRecovery(created));
  // Damage inside the nested manifest is reported with the manifest's own error,
  // missingOrReorderedPart, and not as unsafeLayout. A caller can therefore tell a broken part
  // sequence from a broken recovery record.
  reordered["manifest"]["parts"][2]["sequence"] = 2;
  EXPECT_EQ(refused(reordered), Code::missingOrReorderedPart);
  Json withoutServerID = Json::parse(encodeAssociatedCreateRecovery(created));
  withoutServerID["manifest"].erase("server_recording_id");
  EXPECT_EQ(refused(withoutServerID), Code::unsafeLayout);
}

TEST(SpoolPrivateRecords, MarkerAndPolicyIgnoreUnknownKeysAndCheckTheirRules) {
  const FailedDeletionMarker marker{kRecording, "2026-03-01T10:00:00Z", "short_recording_length_policy",
                                    false, true, true};
  EXPECT_EQ(decodeFailedDeletionMarker(encodeFailedDeletionMarker(marker), kRecording), marker);
  Json extra = Json::parse(encodeFailedDeletionMarker(marker));
  extra["note"] = "kept";
  // The added note is accepted but does not survive: the decoded value equals the original marker,
  // so decoding and encoding again would drop it.
  EXPECT_EQ(decodeFailedDeletionMarker(extra.dump(), kRecording), marker);
  Json unconfirmed = extra;
  unconfirmed.erase("localDeletionConfirmed");
  EXPECT_EQ(privateRecordsErrorOf([&] { decodeFailedDeletionMarker(unconfirmed.dump(), kRecording); }),
            Code::cleanupFailed);
  // A missing complete key surfaces as a JSON error, whereas the missing confirmation above gives
  // cleanupFailed. The helper reports only SpoolError cases, hence the direct check for the
  // exception type.
  Json withoutComplete = extra;
  withoutComplete.erase("complete");
  EXPECT_THROW(decodeFailedDeletionMarker(withoutComplete.dump(), kRecording), json::JsonError);

  const LocalRecordingPolicy policy{1, kRecording, true, false, "cancel-key-0001"};
  EXPECT_EQ(decodeLocalRecordingPolicy(encodeLocalRecordingPolicy(policy), kRecording), policy);
  Json version2 = Json::parse(encodeLocalRecordingPolicy(policy));
  // The policy above is written with version 1. Unknown keys may be ignored, but an unknown
  // version is refused outright.
  version2["version"] = 2;
  EXPECT_EQ(privateRecordsErrorOf([&] { decodeLocalRecordingPolicy(version2.dump(), kRecording); }),
            Code::invalidManifest);
}

TEST(SpoolPrivateRecords, RecoveryItemsCompareTheirPartsInOrder) {
  const RecoveryPartSummary first{SpoolTrack::microphone, 0, SpoolPartStatus::closed};
  const RecoveryPartSummary second{SpoolTrack::system, 0, SpoolPartStatus::accepted};
  RecoveryItem a{kRecording, RecoveryState::recoverablePartial, RecoveryReason::healthy, {first, second}, true};
  RecoveryItem b = a;
  EXPECT_EQ(a, b);
  // The same two parts in swapped order, with the other fields untouched, so only the order can
  // make the items differ.
  b.parts = {second, first};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lw
