/*
 * Checks the strict decoding of a recording's status answer and of the accepted parts, processing
 * attempt and capture lifecycle nested in it. The builders stack: the full status extends the
 * minimal one and embeds an accepted part and an attempt, and table rows then make one change to
 * such a base and name the expected outcome. Codes starting with json. mark a wrong JSON shape,
 * while malformedResponse mostly marks an unknown key, a value outside the accepted set or range,
 * or fields that contradict each other. The lifecycle is tested both alone and against the claim
 * fields of the status that holds it.
 */
#include <gtest/gtest.h>

#include <string>

#include "DecodeOutcome.h"
#include "records/RecordingValidators.h"
#include "upload_api/RecordingStatus.h"

namespace lw {
namespace {

using testing::decodeOutcome;
using testing::expectOutcomes;
using testing::MutationCase;
using testing::withDuplicateKey;

// 64 characters mixing a lower-case hex letter and a digit. Dropping the first gives the
// 63-character case and appending one gives the 65-character case.
const std::string kStatusDigest = std::string(63, 'a') + "0";

// Holds no optional key, so it serves both as the smallest accepted answer and as the base for the
// claim table.
json::Value minimalStatus() {
  return json::parseStrict(R"({"recording_id":"srv_00000001","client_recording_id":"rec_00000001",
    "status":"uploading","accepted_parts":[],"continuation_allowed":true})");
}

json::Value acceptedPart() {
  return json::parseStrict(R"({"recording_id":"srv_00000001","track":"system","sequence":0,
    "plaintext_sha256":")" +
                           kStatusDigest + R"(","accepted_at":"2024-05-01T09:30:00Z"})");
}

// The half second in updated_at shows that fractional times are accepted, and the revision mixes
// letters, digits, dot, hyphen and underscore.
json::Value validAttempt() {
  return json::parseStrict(R"({"attempt_id":"att_00000001","version":1,"state":"queued",
    "created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:31:00.500Z",
    "pipeline_revision":"rev.2024-05_a"})");
}

// Leaves out capture_lifecycle, capture_claim_id and meeting_id, because these three depend on
// each other and have a table of their own.
json::Value fullStatus() {
  json::Value status = minimalStatus();
  status["accepted_parts"].push_back(acceptedPart());
  status["upload_state"] = "finalized";
  status["processing_state"] = "queued";
  status["source_availability"] = "available";
  status["canonical_finalize_sha256"] = kStatusDigest;
  status["finalized_at"] = "2024-05-01T10:00:00Z";
  status["server_observed_at"] = "2024-05-01T10:00:01Z";
  status["local_backup_retain_until"] = "2024-05-15T10:00:00Z";
  status["latest_processing_attempt"] = validAttempt();
  status["action_required_code"] = "missing_parts";
  return status;
}

// This shape has neither claim_status nor terminal_at. Adding claim_status is refused even when it
// is null.
json::Value adHocLifecycle() {
  return json::parseStrict(R"({"association_kind":"ad_hoc","state":"not_applicable",
    "server_observed_at":"2024-05-01T10:00:01Z"})");
}

TEST(RecordingStatus, AcceptsMinimalAndFullAnswersAndRoundTrips) {
  const auto minimal = RecordingStatus::fromJson(minimalStatus());
  EXPECT_TRUE(minimal.acceptedParts.empty());
  EXPECT_FALSE(minimal.uploadState.has_value());

  const auto full = RecordingStatus::fromJson(fullStatus());
  // An assertion that stops the test, since the next line indexes the vector.
  ASSERT_EQ(full.acceptedParts.size(), 1u);
  EXPECT_EQ(full.acceptedParts[0].track, SpoolTrack::system);
  ASSERT_TRUE(full.latestProcessingAttempt.has_value());
  EXPECT_EQ(full.latestProcessingAttempt->version, 1);
  // Encoding and decoding again must give an equal value, so a compared field that toJson drops or
  // alters makes this fail.
  EXPECT_EQ(RecordingStatus::fromJson(records::toValue(full.toJson())), full);

  // Optional keys holding null read as absent.
  json::Value nulls = minimalStatus();
  // Nulling both the claim and the meeting id also keeps the rule that they come as a pair,
  // because both then count as absent. This tolerance covers known optional keys only; an unknown
  // key is refused even with null.
  for (const char* key : {"upload_state", "finalized_at", "latest_processing_attempt",
                          "capture_lifecycle", "capture_claim_id", "meeting_id"}) {
    nulls[key] = nullptr;
  }
  EXPECT_EQ(RecordingStatus::fromJson(nulls), minimal);
}

// Unlike the reprocess and reupload answers, the status refuses unknown keys at its top level as
// well as in its nested records. Names and values are matched with exact case, so "Uploading"
// fails. An unknown track reports json.invalidValue, whereas the unknown states and codes report
// malformedResponse.
TEST(RecordingStatus, StrictDecodingRefusals) {
  expectOutcomes<RecordingStatus>(
      fullStatus(),
      {
          {"unknown key", [](json::Value& v) { v["etag"] = "x"; }, "malformedResponse"},
          {"unknown key with null", [](json::Value& v) { v["etag"] = nullptr; },
           "malformedResponse"},
          {"camelCase key", [](json::Value& v) { v["recordingID"] = "srv_00000001"; },
           "malformedResponse"},
          {"missing accepted_parts", [](json::Value& v) { v.erase("accepted_parts"); },
           "json.missingKey"},
          {"missing status", [](json::Value& v) { v.erase("status"); }, "json.missingKey"},
          {"null required", [](json::Value& v) { v["recording_id"] = nullptr; }, "json.wrongType"},
          {"wrong type", [](json::Value& v) { v["continuation_allowed"] = "true"; },
           "json.wrongType"},
          {"unknown status", [](json::Value& v) { v["status"] = "Uploading"; },
           "malformedResponse"},
          {"unknown upload state", [](json::Value& v) { v["upload_state"] = "done"; },
           "malformedResponse"},
          {"unknown processing state", [](json::Value& v) { v["processing_state"] = "done"; },
           "malformedResponse"},
          {"unknown availability", [](json::Value& v) { v["source_availability"] = "gone"; },
           "malformedResponse"},
          {"unknown action code",
           [](json::Value& v) { v["action_required_code"] = "digest_mismatch"; },
           "malformedResponse"},
          {"short id", [](json::Value& v) { v["recording_id"] = "srv_001"; }, "malformedResponse"},
          {"digest of 63",
           [](json::Value& v) { v["canonical_finalize_sha256"] = kStatusDigest.substr(1); },
           "malformedResponse"},
          {"digest of 65", [](json::Value& v) { v["canonical_finalize_sha256"] = kStatusDigest + "0"; },
           "malformedResponse"},
          {"offset timestamp",
           [](json::Value& v) { v["finalized_at"] = "2024-05-01T10:00:00+00:00"; },
           "malformedResponse"},
          {"part sequence 2^53",
           [](json::Value& v) {
             // 2^53 still fits in 64 bits, so it is read as an integer and then fails the range
             // check. The 1e20 row is a floating-point number beyond 64 bits and fails earlier, as
             // json.notAnInteger.
             v["accepted_parts"][0]["sequence"] = records::kMaxWireInteger + 1;
           },
           "malformedResponse"},
          {"part sequence -1", [](json::Value& v) { v["accepted_parts"][0]["sequence"] = -1; },
           "malformedResponse"},
          {"part sequence float", [](json::Value& v) { v["accepted_parts"][0]["sequence"] = 1.0; },
           "json.notAnInteger"},
          {"part sequence beyond 64 bits",
           [](json::Value& v) { v["accepted_parts"][0]["sequence"] = 1e20; }, "json.notAnInteger"},
          {"part upper-case digest",
           [](json::Value& v) {
             // The length is right at 64, so only the upper case can cause the refusal.
             v["accepted_parts"][0]["plaintext_sha256"] = std::string(64, 'A');
           },
           "malformedResponse"},
          {"part unknown track",
           [](json::Value& v) { v["accepted_parts"][0]["track"] = "Microphone"; },
           "json.invalidValue"},
          {"part extra key", [](json::Value& v) { v["accepted_parts"][0]["status"] = "ok"; },
           "malformedResponse"},
          {"attempt unknown key",
           [](json::Value& v) { v["latest_processing_attempt"]["note"] = nullptr; },
           "malformedResponse"},
          {"attempt version 0",
           [](json::Value& v) { v["latest_processing_attempt"]["version"] = 0; },
           "malformedResponse"},
      });
  EXPECT_EQ(decodeOutcome<RecordingStatus>(withDuplicateKey(fullStatus(), "status")),
            "json.duplicateKey");
  // An answer whose top level is an array is refused before any key is looked up.
  EXPECT_EQ(decodeOutcome<RecordingStatus>("[]"), "json.notAnObject");
}

// The claim id and the meeting id must be both present or both absent. Both present requires an
// associated lifecycle; both absent allows an ad-hoc lifecycle or none at all. For example, the
// two ids with an ad-hoc lifecycle are refused, and so is an associated lifecycle without them.
TEST(RecordingStatus, ClaimFieldsComeTogetherWithAMatchingLifecycle) {
  // A claim still held: state and claim_status are both active and there is no terminal_at.
  json::Value claimHeld = json::parseStrict(R"({"association_kind":"associated_desktop",
    "state":"active","claim_status":"active","server_observed_at":"2024-05-01T10:00:01Z"})");
  // Captures nothing and has the signature of a row's change, so it is used directly as one row
  // and called inside others.
  const auto withClaim = [](json::Value& v) {
    v["capture_claim_id"] = "clm_00000001";
    v["meeting_id"] = "mtg_00000001";
  };
  expectOutcomes<RecordingStatus>(
      minimalStatus(),
      {
          {"claim without meeting", [](json::Value& v) { v["capture_claim_id"] = "clm_00000001"; },
           "malformedResponse"},
          {"meeting without claim", [](json::Value& v) { v["meeting_id"] = "mtg_00000001"; },
           "malformedResponse"},
          {"both without lifecycle", withClaim, "malformedResponse"},
          {"neither with ad-hoc lifecycle",
           [](json::Value& v) { v["capture_lifecycle"] = adHocLifecycle(); }, "ok"},
          {"both with associated lifecycle",
           [&](json::Value& v) {
             withClaim(v);
             v["capture_lifecycle"] = claimHeld;
           },
           "ok"},
          {"both with ad-hoc lifecycle",
           [&](json::Value& v) {
             withClaim(v);
             v["capture_lifecycle"] = adHocLifecycle();
           },
           "malformedResponse"},
          {"neither with associated lifecycle",
           [&](json::Value& v) { v["capture_lifecycle"] = claimHeld; }, "malformedResponse"},
      });
}

// The shapes are ad hoc, claim held and claim ended. The held shape is covered by the claim table
// above, and this test starts from the other two. Which keys are allowed depends on the shape, so
// a key that one shape needs can be an error in another.
TEST(RecordingCaptureLifecycle, OnlyTheThreeShapesWithTheirExactKeys) {
  // An ended claim needs a terminal state, a claim_status other than active, and the time at which
  // it ended.
  const json::Value claimEnded = json::parseStrict(R"({"association_kind":"associated_desktop",
    "state":"claim_lost","claim_status":"expired","terminal_at":"2024-05-01T10:00:00Z",
    "server_observed_at":"2024-05-01T10:00:01Z"})");
  EXPECT_EQ(testing::decodeValueOutcome<RecordingCaptureLifecycle>(adHocLifecycle()), "ok");
  EXPECT_EQ(testing::decodeValueOutcome<RecordingCaptureLifecycle>(claimEnded), "ok");
  // The associated row changes the kind alone and leaves the state at not_applicable, which
  // belongs to the ad-hoc shape.
  expectOutcomes<RecordingCaptureLifecycle>(
      adHocLifecycle(),
      {
          {"ad hoc with null claim_status", [](json::Value& v) { v["claim_status"] = nullptr; },
           "malformedResponse"},
          {"ad hoc with unknown key", [](json::Value& v) { v["extra"] = 1; }, "malformedResponse"},
          {"associated not_applicable",
           [](json::Value& v) { v["association_kind"] = "associated_desktop"; },
           "malformedResponse"},
          {"bad observation time", [](json::Value& v) { v["server_observed_at"] = "yesterday"; },
           "malformedResponse"},
          {"missing state", [](json::Value& v) { v.erase("state"); }, "json.missingKey"},
      });
  // Leaving out terminal_at reports malformedResponse and not json.missingKey, because the key is
  // required by this shape and not by the type as a whole. A null there is refused as well, unlike
  // the optional keys of the status.
  expectOutcomes<RecordingCaptureLifecycle>(
      claimEnded,
      {
          {"claim ended while active", [](json::Value& v) { v["claim_status"] = "active"; },
           "malformedResponse"},
          {"released and cancelled",
           [](json::Value& v) {
             // Both fields move together to another ended pair, which shows that claim_lost with
             // expired is not the only combination accepted.
             v["state"] = "capture_cancelled";
             v["claim_status"] = "released";
           },
           "ok"},
          {"no terminal time", [](json::Value& v) { v.erase("terminal_at"); }, "malformedResponse"},
          {"null terminal time", [](json::Value& v) { v["terminal_at"] = nullptr; },
           "malformedResponse"},
          {"unknown state", [](json::Value& v) { v["state"] = "paused"; }, "malformedResponse"},
      });
}

// The row without a change proves that the base decodes, so each refusal comes from its own edit.
// The limits are tested on both sides: version runs from 1 to 2^53 - 1, and a pipeline revision of
// 128 characters passes while 129 fails. A completion time given as a bare date is refused.
TEST(RecordingProcessingAttempt, StrictDecodingRefusals) {
  expectOutcomes<RecordingProcessingAttempt>(
      validAttempt(),
      {
          {"valid", [](json::Value&) {}, "ok"},
          {"all optional fields",
           [](json::Value& v) {
             // The base carries none of these three. The error code must come from a known set, as
             // the later row with "oops" shows.
             v["completed_at"] = "2024-05-01T09:32:00Z";
             v["result_version_id"] = "res_00000001";
             v["error_code"] = "temporary_unavailable";
           },
           "ok"},
          {"unknown key", [](json::Value& v) { v["attempt"] = 2; }, "malformedResponse"},
          {"missing key", [](json::Value& v) { v.erase("pipeline_revision"); }, "json.missingKey"},
          {"wrong type", [](json::Value& v) { v["version"] = "1"; }, "json.wrongType"},
          {"version 0", [](json::Value& v) { v["version"] = 0; }, "malformedResponse"},
          {"version 2^53", [](json::Value& v) { v["version"] = records::kMaxWireInteger + 1; },
           "malformedResponse"},
          {"version 2^53 - 1", [](json::Value& v) { v["version"] = records::kMaxWireInteger; },
           "ok"},
          {"float version", [](json::Value& v) { v["version"] = 1.0; }, "json.notAnInteger"},
          {"unknown state", [](json::Value& v) { v["state"] = "running"; }, "malformedResponse"},
          {"unknown error code", [](json::Value& v) { v["error_code"] = "oops"; },
           "malformedResponse"},
          {"revision of 128",
           [](json::Value& v) { v["pipeline_revision"] = std::string(128, 'r'); }, "ok"},
          {"revision of 129",
           [](json::Value& v) { v["pipeline_revision"] = std::string(129, 'r'); },
           "malformedResponse"},
          {"bad completion time", [](json::Value& v) { v["completed_at"] = "2024-05-01"; },
           "malformedResponse"},
      });
  EXPECT_EQ(decodeOutcome<RecordingProcessingAttempt>(withDuplicateKey(validAttempt(), "state")),
            "json.duplicateKey");
}

// Both sides hold the same status and differ only in the flag, so an equality that compared the
// status alone would make this fail.
TEST(RecordingStatusRead, CleanupProofTakesPartInEquality) {
  const auto status = RecordingStatus::fromJson(minimalStatus());
  EXPECT_NE((RecordingStatusRead{status, true}), (RecordingStatusRead{status, false}));
}

}  // namespace
}  // namespace lw
