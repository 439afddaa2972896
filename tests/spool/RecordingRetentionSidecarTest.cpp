#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/Text.h"
#include "spool/RecordingRetentionSidecar.h"
#include "upload_api/DecodeOutcome.h"
#include "upload_api/RecordingStatus.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using testing::expectOutcomes;
using testing::MutationCase;
using testing::outcomeOf;

using Sidecar = RecordingRetentionSidecar;
using Transfer = Sidecar::Transfer;
using Finalization = Sidecar::Finalization;
using Retention = Sidecar::Retention;
using Receipt = Sidecar::Retention::Receipt;
using Tombstone = Sidecar::CleanupTombstone;
using Proof = Sidecar::AutomaticCleanupProof;

const std::string kClient = "rec_00000001";
const std::string kServer = "srv_00000001";
const std::string kRetentionDigest = std::string(63, 'b') + "7";
const std::string kFinalizedAt = "2024-05-01T10:00:00Z";
const std::string kRetainUntil = "2024-05-15T10:00:00Z";  // exactly 14 days later
const std::string kObservedAt = "2024-05-01T10:00:01Z";
const Receipt kReceipt{"dev_00000001", "dep_00000001", "2024-05-01T09:00:00Z", 3600};

WallDate at(const std::string& text) { return *text::parseRfc3339(text); }

// The arguments of the checking constructor, so that a table can vary any of them.
struct Fields {
  std::string client = kClient;
  std::optional<std::string> server;
  Transfer transfer;
  Finalization finalization;
  Retention retention;

  Sidecar make() const {
    return Sidecar::validated(client, server, transfer, finalization, retention);
  }
};

Fields localOnly() {
  Fields f;
  f.transfer = {Transfer::State::localOnly, 0, 4, std::nullopt};
  return f;
}

Fields uploading() {
  Fields f = localOnly();
  f.server = kServer;
  f.transfer = {Transfer::State::uploading, 2, 4, std::nullopt};
  return f;
}

Fields retryScheduled() {
  Fields f = uploading();
  f.transfer.state = Transfer::State::retryScheduled;
  f.transfer.retryAfter = "2024-05-01T09:45:00Z";
  return f;
}

Fields actionRequired() {
  Fields f = uploading();
  f.transfer = {Transfer::State::finalizationActionRequired, 4, 4, std::nullopt};
  f.finalization = {Finalization::State::actionRequired, kRetentionDigest};
  return f;
}

Fields retained() {
  Fields f = uploading();
  f.transfer = {Transfer::State::finalizedBackupRetained, 4, 4, std::nullopt};
  f.finalization = {Finalization::State::confirmed, kRetentionDigest};
  f.retention.state = Retention::State::retained;
  f.retention.finalizedAt = kFinalizedAt;
  f.retention.retainUntil = kRetainUntil;
  return f;
}

Proof proof() { return {kServer, kRetentionDigest, kObservedAt, "available", "no-cache", "no-store"}; }

Fields automaticPending() {
  Fields f = retained();
  f.retention.state = Retention::State::cleanupPending;
  f.retention.cleanupTombstone =
      Tombstone{Tombstone::Reason::automaticAfterConfirmation, "2024-05-01T10:00:02Z", proof(),
                std::nullopt, std::nullopt};
  f.retention.receipt = kReceipt;
  return f;
}

Fields explicitPending() {
  Fields f = retained();
  f.retention.state = Retention::State::cleanupPending;
  f.retention.cleanupTombstone =
      Tombstone{Tombstone::Reason::explicitUserDelete, "2024-05-02T08:00:00Z", std::nullopt,
                "2024-05-02T07:59:59Z", "evd_00000001"};
  return f;
}

Fields removed() {
  Fields f = automaticPending();
  f.transfer.state = Transfer::State::backupRemoved;
  f.retention.state = Retention::State::removed;
  f.retention.removedAt = "2024-05-01T10:00:03Z";
  return f;
}

struct Case {
  std::string name;
  Fields fields;
  std::string expected;
};

Fields with(Fields fields, const std::function<void(Fields&)>& change) {
  change(fields);
  return fields;
}

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf([&] { c.fields.make(); }), c.expected) << c.name;
  }
}

const std::string ok = "ok";
const std::string refused = "invalidRequest";

TEST(RecordingRetentionSidecar, StateCombinations) {
  using TS = Transfer::State;
  using FS = Finalization::State;
  using RS = Retention::State;
  expectCases({
      {"localOnly", localOnly(), ok},
      {"waitingForConnection",
       with(localOnly(), [](Fields& f) { f.transfer.state = TS::waitingForConnection; }), ok},
      {"queued", with(uploading(), [](Fields& f) { f.transfer.state = TS::queued; }), ok},
      {"uploading", uploading(), ok},
      {"uploading 0 of 0",
       with(uploading(),
            [](Fields& f) { f.transfer.acceptedPartCount = f.transfer.totalPartCount = 0; }),
       ok},
      {"retryScheduled before finalize", retryScheduled(), ok},
      {"retryScheduled unknown finalize",
       with(retryScheduled(),
            [](Fields& f) {
              f.finalization = {FS::unknownOutcome, kRetentionDigest};
            }),
       ok},
      {"finalizationActionRequired", actionRequired(), ok},
      {"retained", retained(), ok},
      {"retained with receipt", with(retained(), [](Fields& f) { f.retention.receipt = kReceipt; }),
       ok},
      {"cleanupPending automatic", automaticPending(), ok},
      {"cleanupPending explicit", explicitPending(), ok},
      {"removed", removed(), ok},
      {"removed without receipt", with(removed(), [](Fields& f) { f.retention.receipt.reset(); }),
       ok},

      {"client id of 7 bytes", with(localOnly(), [](Fields& f) { f.client = "rec_001"; }), refused},
      {"server id with a period", with(uploading(), [](Fields& f) { f.server = "srv.00000001"; }),
       refused},
      {"accepted above total",
       with(uploading(), [](Fields& f) { f.transfer.acceptedPartCount = 5; }), refused},
      {"count of 2^53",
       with(uploading(), [](Fields& f) { f.transfer.totalPartCount = std::int64_t{1} << 53; }),
       refused},
      {"negative count", with(uploading(), [](Fields& f) { f.transfer.acceptedPartCount = -1; }),
       refused},
      {"retryAfter not a timestamp",
       with(retryScheduled(), [](Fields& f) { f.transfer.retryAfter = "2024-05-01 09:45:00Z"; }),
       refused},
      {"upper-case digest",
       with(actionRequired(),
            [](Fields& f) { f.finalization.canonicalFinalizeSHA256 = std::string(64, 'B'); }),
       refused},
      {"invalid receipt",
       with(retained(),
            [](Fields& f) {
              f.retention.receipt = Receipt{"dev", "dep_00000001", {}, {}};
            }),
       refused},
      {"negative receipt duration",
       with(retained(),
            [](Fields& f) {
              f.retention.receipt = Receipt{"dev_00000001", "dep_00000001", {}, -1};
            }),
       refused},

      {"localOnly with an accepted part",
       with(localOnly(), [](Fields& f) { f.transfer.acceptedPartCount = 1; }), refused},
      {"localOnly with a server id", with(localOnly(), [](Fields& f) { f.server = kServer; }),
       refused},
      {"localOnly with a digest",
       with(localOnly(), [](Fields& f) { f.finalization.canonicalFinalizeSHA256 = kRetentionDigest; }),
       refused},
      {"localOnly with a receipt",
       with(localOnly(), [](Fields& f) { f.retention.receipt = kReceipt; }), refused},
      {"uploading without server id", with(uploading(), [](Fields& f) { f.server.reset(); }),
       refused},
      {"uploading with retryAfter",
       with(uploading(), [](Fields& f) { f.transfer.retryAfter = kObservedAt; }), refused},
      {"uploading after an unknown finalize",
       with(uploading(),
            [](Fields& f) {
              f.finalization = {FS::unknownOutcome, kRetentionDigest};
            }),
       refused},
      {"uploading retained", with(uploading(), [](Fields& f) { f.retention.state = RS::retained; }),
       refused},
      {"retryScheduled without retryAfter",
       with(retryScheduled(), [](Fields& f) { f.transfer.retryAfter.reset(); }), refused},
      {"retryScheduled unknown without digest",
       with(retryScheduled(), [](Fields& f) { f.finalization.state = FS::unknownOutcome; }),
       refused},
      {"retryScheduled confirmed",
       with(retryScheduled(),
            [](Fields& f) {
              f.finalization = {FS::confirmed, kRetentionDigest};
            }),
       refused},
      {"actionRequired without digest",
       with(actionRequired(), [](Fields& f) { f.finalization.canonicalFinalizeSHA256.reset(); }),
       refused},
      {"retained not eligible",
       with(retained(), [](Fields& f) { f.retention.state = RS::notEligible; }), refused},
      {"retained with a tombstone",
       with(automaticPending(), [](Fields& f) { f.retention.state = RS::retained; }), refused},
      {"retained in state removed",
       with(removed(), [](Fields& f) { f.transfer.state = TS::finalizedBackupRetained; }), refused},
      {"retained with a part missing",
       with(retained(), [](Fields& f) { f.transfer.acceptedPartCount = 3; }), refused},
      {"retained unconfirmed",
       with(retained(), [](Fields& f) { f.finalization.state = FS::unknownOutcome; }), refused},
      {"retained with retryAfter",
       with(retained(), [](Fields& f) { f.transfer.retryAfter = kObservedAt; }), refused},
      {"cleanupPending without tombstone",
       with(retained(), [](Fields& f) { f.retention.state = RS::cleanupPending; }), refused},
      {"cleanupPending with removedAt",
       with(automaticPending(), [](Fields& f) { f.retention.removedAt = "2024-05-01T10:00:03Z"; }),
       refused},
      {"removed without tombstone",
       with(removed(), [](Fields& f) { f.retention.cleanupTombstone.reset(); }), refused},
      {"removed without removedAt",
       with(removed(), [](Fields& f) { f.retention.removedAt.reset(); }), refused},
      {"removed while the transfer is retained",
       with(removed(), [](Fields& f) { f.retention.state = RS::cleanupPending; }), refused},
  });
}

TEST(RecordingRetentionSidecar, RetentionPeriodIsExactlyFourteenDays) {
  auto until = [](std::string retainUntil, std::string finalizedAt = kFinalizedAt) {
    return with(retained(), [=](Fields& f) {
      f.retention.finalizedAt = finalizedAt;
      f.retention.retainUntil = retainUntil;
    });
  };
  expectCases({
      {"exact", until(kRetainUntil), ok},
      {"exact with a fraction", until("2024-05-15T10:00:00.250Z", "2024-05-01T10:00:00.25Z"), ok},
      {"one second more", until("2024-05-15T10:00:01Z"), refused},
      {"one second less", until("2024-05-15T09:59:59Z"), refused},
      {"half a second more", until("2024-05-15T10:00:00.500Z"), refused},
      // Lost in floating-point seconds since a reference date; exact integers keep it.
      {"one microsecond more", until("2024-05-15T10:00:00.000001Z"), refused},
      {"one nanosecond more", until("2024-05-15T10:00:00.000000001Z"), refused},
      {"dates at the ends of the range", until("2262-04-01T00:00:00Z", "1677-10-01T00:00:00Z"),
       refused},
      {"no retainUntil", with(retained(), [](Fields& f) { f.retention.retainUntil.reset(); }),
       refused},
      {"finalizedAt not a timestamp", until(kRetainUntil, "2024-05-01T10:00:00+00:00"), refused},
  });
}

TEST(RecordingRetentionSidecar, TombstoneRules) {
  auto automatic = [](const std::function<void(Tombstone&, Fields&)>& change) {
    return with(automaticPending(), [&](Fields& f) { change(*f.retention.cleanupTombstone, f); });
  };
  auto explicitly = [](const std::function<void(Tombstone&)>& change) {
    return with(explicitPending(), [&](Fields& f) { change(*f.retention.cleanupTombstone); });
  };
  expectCases({
      {"automatic with explicit time",
       automatic([](Tombstone& t, Fields&) { t.explicitUserConfirmationAt = kObservedAt; }),
       refused},
      {"automatic with evidence", automatic([](Tombstone& t, Fields&) {
         t.explicitUserConfirmationEvidenceID = "evd_00000001";
       }),
       refused},
      {"automatic without proof",
       automatic([](Tombstone& t, Fields&) { t.automaticProof.reset(); }), refused},
      {"proof of another recording",
       automatic([](Tombstone& t, Fields&) { t.automaticProof->recordingID = "srv_00000002"; }),
       refused},
      {"proof of another digest", automatic([](Tombstone& t, Fields&) {
         t.automaticProof->canonicalFinalizeSHA256 = std::string(64, 'c');
       }),
       refused},
      {"proof time not a timestamp",
       automatic([](Tombstone& t, Fields&) { t.automaticProof->serverObservedAt = "yesterday"; }),
       refused},
      {"source not available", automatic([](Tombstone& t, Fields&) {
         t.automaticProof->sourceAvailability = "available ";
       }),
       refused},
      {"request directive",
       automatic([](Tombstone& t, Fields&) { t.automaticProof->requestCacheControl = "no-store"; }),
       refused},
      {"capital response directive", automatic([](Tombstone& t, Fields&) {
         t.automaticProof->responseCacheControl = "No-Store";
       }),
       refused},
      {"observed before finalization", automatic([](Tombstone& t, Fields&) {
         t.automaticProof->serverObservedAt = "2024-05-01T09:59:59.999Z";
       }),
       refused},
      {"after retention, observed before its end", automatic([](Tombstone& t, Fields&) {
         t.reason = Tombstone::Reason::automaticAfterRetention;
       }),
       refused},
      {"after retention, observed at its end", automatic([](Tombstone& t, Fields&) {
         t.reason = Tombstone::Reason::automaticAfterRetention;
         t.automaticProof->serverObservedAt = t.preparedAt = kRetainUntil;
       }),
       ok},
      {"prepared before observed",
       automatic([](Tombstone& t, Fields&) { t.preparedAt = "2024-05-01T10:00:00.999Z"; }),
       refused},
      {"prepared in the observed second, written in whole seconds",
       automatic([](Tombstone& t, Fields&) {
         t.automaticProof->serverObservedAt = "2024-05-01T10:00:01.250Z";
         t.preparedAt = "2024-05-01T10:00:01Z";
       }),
       refused},
      {"prepared when observed",
       automatic([](Tombstone& t, Fields&) { t.preparedAt = kObservedAt; }), ok},
      {"prepared not a timestamp", automatic([](Tombstone& t, Fields&) { t.preparedAt = "now"; }),
       refused},
      {"removed a second before prepared",
       with(removed(), [](Fields& f) { f.retention.removedAt = "2024-05-01T10:00:01Z"; }), refused},
      {"removed when prepared",
       with(removed(), [](Fields& f) { f.retention.removedAt = "2024-05-01T10:00:02.000Z"; }), ok},

      {"explicit confirmed when prepared",
       explicitly([](Tombstone& t) { t.explicitUserConfirmationAt = t.preparedAt; }), ok},
      {"explicit confirmed a second after prepared",
       explicitly([](Tombstone& t) { t.explicitUserConfirmationAt = "2024-05-02T08:00:01Z"; }),
       refused},
      {"explicit with a proof", explicitly([](Tombstone& t) { t.automaticProof = proof(); }),
       refused},
      {"explicit without confirmation time",
       explicitly([](Tombstone& t) { t.explicitUserConfirmationAt.reset(); }), refused},
      {"explicit without evidence",
       explicitly([](Tombstone& t) { t.explicitUserConfirmationEvidenceID.reset(); }), refused},
      {"explicit evidence not an identifier",
       explicitly([](Tombstone& t) { t.explicitUserConfirmationEvidenceID = "evd 00000001"; }),
       refused},
  });
}

TEST(RecordingRetentionSidecar, RoundTripsThroughJson) {
  for (const Fields& fields : {localOnly(), retryScheduled(), actionRequired(), retained(),
                               explicitPending(), removed()}) {
    const Sidecar sidecar = fields.make();
    const json::Value document = records::toValue(sidecar.toJson());
    EXPECT_EQ(Sidecar::fromJson(json::parseStrict(document.dump())), sidecar) << document.dump();
  }
  const json::Value local = records::toValue(localOnly().make().toJson());
  EXPECT_EQ(local, json::parseStrict(R"({"format_version":1,"client_recording_id":"rec_00000001",
      "transfer":{"state":"local_only","accepted_part_count":0,"total_part_count":4},
      "finalization":{"state":"not_started"},"retention":{"state":"not_eligible"}})"));

  json::Value nulls = local;
  nulls["server_recording_id"] = nullptr;
  nulls["transfer"]["retry_after"] = nullptr;
  nulls["retention"]["receipt"] = nullptr;
  EXPECT_EQ(Sidecar::fromJson(nulls), localOnly().make());
}

TEST(RecordingRetentionSidecar, StrictDecoding) {
  const json::Value removedDocument = records::toValue(removed().make().toJson());
  auto extraKey = [](std::vector<std::string> path) {
    return [path](json::Value& d) {
      json::Value* object = &d;
      for (const std::string& key : path) object = &(*object)[key];
      (*object)["comment"] = nullptr;
    };
  };
  expectOutcomes<Sidecar>(
      removedDocument,
      {
          {"valid", [](json::Value&) {}, "ok"},
          {"extra key", extraKey({}), "invalidRequest"},
          {"extra key in transfer", extraKey({"transfer"}), "invalidRequest"},
          {"extra key in finalization", extraKey({"finalization"}), "invalidRequest"},
          {"extra key in retention", extraKey({"retention"}), "invalidRequest"},
          {"extra key in receipt", extraKey({"retention", "receipt"}), "invalidRequest"},
          {"extra key in tombstone", extraKey({"retention", "cleanup_tombstone"}),
           "invalidRequest"},
          {"extra key in proof", extraKey({"retention", "cleanup_tombstone", "automatic_proof"}),
           "invalidRequest"},
          {"proof without request directive",
           [](json::Value& d) {
             d["retention"]["cleanup_tombstone"]["automatic_proof"].erase("request_cache_control");
           },
           "invalidRequest"},
          {"keys checked before values",
           [](json::Value& d) {
             d["transfer"]["state"] = 7;
             d["retention"]["receipt"]["comment"] = 1;
           },
           "invalidRequest"},
          {"format version 2", [](json::Value& d) { d["format_version"] = 2; }, "invalidRequest"},
          {"no format version", [](json::Value& d) { d.erase("format_version"); },
           "json.missingKey"},
          {"no transfer", [](json::Value& d) { d.erase("transfer"); }, "json.missingKey"},
          {"null transfer", [](json::Value& d) { d["transfer"] = nullptr; }, "json.wrongType"},
          {"transfer state in another spelling",
           [](json::Value& d) { d["transfer"]["state"] = "backupRemoved"; }, "json.invalidValue"},
          {"unknown tombstone reason",
           [](json::Value& d) { d["retention"]["cleanup_tombstone"]["reason"] = "automatic"; },
           "json.invalidValue"},
          {"count as text", [](json::Value& d) { d["transfer"]["total_part_count"] = "4"; },
           "json.wrongType"},
          {"count as float", [](json::Value& d) { d["transfer"]["total_part_count"] = 4.0; },
           "json.notAnInteger"},
          {"count beyond 64 bits",
           [](json::Value& d) { d["transfer"]["total_part_count"] = 9223372036854775808ull; },
           "json.outOfRange"},
          {"count of 2^53",
           [](json::Value& d) { d["transfer"]["total_part_count"] = 9007199254740992; },
           "invalidRequest"},
          {"null server id", [](json::Value& d) { d["server_recording_id"] = nullptr; },
           "invalidRequest"},
          {"not an object", [](json::Value& d) { d = json::Value::array(); }, "json.notAnObject"},
      });
}

// --- transitions ---

RecordingStatusRead statusRead() {
  RecordingStatus status;
  status.recordingID = kServer;
  status.clientRecordingID = kClient;
  status.status = "finalized";
  status.uploadState = "finalized";
  status.sourceAvailability = "available";
  status.canonicalFinalizeSHA256 = kRetentionDigest;
  status.finalizedAt = kFinalizedAt;
  status.serverObservedAt = "2024-05-01T10:00:01.250Z";
  status.localBackupRetainUntil = kRetainUntil;
  return {status, true};
}

TEST(RecordingRetentionSidecar, AutomaticCleanupRecordsTheProofWithoutWaitingForRetention) {
  const Sidecar sidecar = retained().make();
  // In the second the server observed, well before the retention period ends.
  const Sidecar pending = sidecar.preparingAutomaticCleanup(
      statusRead(), kReceipt, at("2024-05-01T10:00:01.250Z") + 100ms + 999us);

  EXPECT_EQ(pending.transfer(), sidecar.transfer());
  EXPECT_EQ(pending.finalization(), sidecar.finalization());
  Retention expected = sidecar.retention();
  expected.state = Retention::State::cleanupPending;
  expected.cleanupTombstone = Tombstone{
      Tombstone::Reason::automaticAfterConfirmation, "2024-05-01T10:00:01.350Z",
      Proof{kServer, kRetentionDigest, "2024-05-01T10:00:01.250Z", "available", "no-cache", "no-store"},
      std::nullopt, std::nullopt};
  expected.receipt = kReceipt;
  EXPECT_EQ(pending.retention(), expected);

  // The server may write finer than milliseconds: the preparation then keeps its text, never
  // an earlier time, and so does the removal that follows.
  RecordingStatusRead fine = statusRead();
  fine.status.serverObservedAt = "2024-05-01T10:00:01.2505Z";
  const WallDate now = at("2024-05-01T10:00:01.2505Z") + 100us;
  const Sidecar finePending = sidecar.preparingAutomaticCleanup(fine, kReceipt, now);
  EXPECT_EQ(finePending.retention().cleanupTombstone->preparedAt, "2024-05-01T10:00:01.2505Z");
  EXPECT_EQ(finePending.markingBackupRemoved(now).retention().removedAt,
            "2024-05-01T10:00:01.2505Z");
}

TEST(RecordingRetentionSidecar, AutomaticCleanupRefusesAnyDisagreement) {
  const Sidecar sidecar = retained().make();
  const WallDate now = at("2024-05-02T00:00:00Z");
  struct ReadCase {
    std::string name;
    std::function<void(RecordingStatusRead&)> change;
  };
  const std::vector<ReadCase> cases = {
      {"no cleanup proof", [](RecordingStatusRead& r) { r.cleanupProofAvailable = false; }},
      {"another recording", [](RecordingStatusRead& r) { r.status.recordingID = "srv_00000002"; }},
      {"another client id",
       [](RecordingStatusRead& r) { r.status.clientRecordingID = "rec_00000002"; }},
      {"no digest", [](RecordingStatusRead& r) { r.status.canonicalFinalizeSHA256.reset(); }},
      {"another digest",
       [](RecordingStatusRead& r) { r.status.canonicalFinalizeSHA256 = std::string(64, 'c'); }},
      {"finalizedAt as other text",
       [](RecordingStatusRead& r) { r.status.finalizedAt = "2024-05-01T10:00:00.000Z"; }},
      {"no retainUntil", [](RecordingStatusRead& r) { r.status.localBackupRetainUntil.reset(); }},
      {"upload not finalized",
       [](RecordingStatusRead& r) { r.status.uploadState = "reuploading"; }},
      {"no upload state", [](RecordingStatusRead& r) { r.status.uploadState.reset(); }},
      {"source unavailable",
       [](RecordingStatusRead& r) { r.status.sourceAvailability = "unavailable"; }},
      {"no observation time", [](RecordingStatusRead& r) { r.status.serverObservedAt.reset(); }},
      {"observed before finalization",
       [](RecordingStatusRead& r) { r.status.serverObservedAt = "2024-05-01T09:59:59Z"; }},
      {"observed after now",
       [](RecordingStatusRead& r) { r.status.serverObservedAt = "2024-05-02T00:00:00.001Z"; }},
  };
  for (const ReadCase& c : cases) {
    RecordingStatusRead read = statusRead();
    c.change(read);
    EXPECT_EQ(outcomeOf([&] { sidecar.preparingAutomaticCleanup(read, kReceipt, now); }), refused)
        << c.name;
  }
  EXPECT_EQ(outcomeOf([&] {
              sidecar.preparingAutomaticCleanup(statusRead(), Receipt{"dev", "dep", {}, {}}, now);
            }),
            refused)
      << "invalid receipt";
}

TEST(RecordingRetentionSidecar, ExplicitDeleteAndRemoval) {
  const Sidecar sidecar = retained().make();
  const WallDate confirmedAt = at("2024-05-03T12:00:00.4567Z");
  const Sidecar pending =
      sidecar.preparingExplicitUserDelete(confirmedAt, "evd_00000001", kReceipt, confirmedAt);
  const Tombstone& tombstone = *pending.retention().cleanupTombstone;
  EXPECT_EQ(tombstone.reason, Tombstone::Reason::explicitUserDelete);
  EXPECT_EQ(tombstone.preparedAt, "2024-05-03T12:00:00.456Z");
  EXPECT_EQ(tombstone.explicitUserConfirmationAt, "2024-05-03T12:00:00.456Z");
  EXPECT_EQ(tombstone.explicitUserConfirmationEvidenceID, "evd_00000001");
  EXPECT_FALSE(tombstone.automaticProof.has_value());
  EXPECT_EQ(pending.retention().receipt, kReceipt);

  EXPECT_EQ(outcomeOf([&] {
              sidecar.preparingExplicitUserDelete(confirmedAt, "evd.1", kReceipt, confirmedAt);
            }),
            refused);
  EXPECT_EQ(outcomeOf([&] {
              sidecar.preparingExplicitUserDelete(confirmedAt, "evd_00000001", kReceipt,
                                                  confirmedAt - 1ns);
            }),
            refused);

  // Removal in the same second as the preparation keeps its order.
  const Sidecar gone = pending.markingBackupRemoved(confirmedAt + 300ms);
  EXPECT_EQ(gone.transfer(), (Transfer{Transfer::State::backupRemoved, 4, 4, std::nullopt}));
  EXPECT_EQ(gone.retention().state, Retention::State::removed);
  EXPECT_EQ(gone.retention().removedAt, "2024-05-03T12:00:00.756Z");
  EXPECT_EQ(gone.retention().cleanupTombstone, pending.retention().cleanupTombstone);
  EXPECT_EQ(gone.retention().receipt, kReceipt);
  EXPECT_EQ(gone.finalization(), pending.finalization());
  EXPECT_EQ(pending.markingBackupRemoved(at("2024-05-03T12:00:00.456Z")).retention().removedAt,
            "2024-05-03T12:00:00.456Z");
  EXPECT_EQ(outcomeOf([&] { pending.markingBackupRemoved(at("2024-05-03T11:59:59.456Z")); }),
            refused);
}

TEST(RecordingRetentionSidecar, RetentionOnlyMovesForward) {
  const WallDate now = at("2024-05-03T00:00:00Z");
  auto automatic = [&](const Sidecar& s) {
    s.preparingAutomaticCleanup(statusRead(), kReceipt, now);
  };
  auto explicitly = [&](const Sidecar& s) {
    s.preparingExplicitUserDelete(now, "evd_00000001", kReceipt, now);
  };
  auto remove = [&](const Sidecar& s) { s.markingBackupRemoved(now); };
  struct Row {
    std::string start;
    Sidecar sidecar;
    std::vector<std::string> expected;  // automatic, explicit, removal
  };
  const std::vector<Row> rows = {
      {"notEligible", uploading().make(), {refused, refused, refused}},
      {"retained", retained().make(), {ok, ok, refused}},
      {"cleanupPending", automaticPending().make(), {refused, refused, ok}},
      {"cleanupPending explicit", explicitPending().make(), {refused, refused, ok}},
      {"removed", removed().make(), {refused, refused, refused}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ((std::vector<std::string>{outcomeOf([&] { automatic(row.sidecar); }),
                                        outcomeOf([&] { explicitly(row.sidecar); }),
                                        outcomeOf([&] { remove(row.sidecar); })}),
              row.expected)
        << row.start;
  }
}

}  // namespace
}  // namespace lw
