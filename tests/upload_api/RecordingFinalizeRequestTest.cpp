/*
 * Checks the request that finalizes a recording and the digest it carries over its own content.
 * The digest is the SHA-256 of a canonical text whose keys are sorted at each level and which
 * leaves out the digest field, so a request can be built with a placeholder first and completed
 * afterwards. makeRequest() performs these two passes, and most tests start from its result. The
 * tests pin the exact text, show that a change to the content changes the digest, and compare what
 * validate(), the digest function and strict decoding refuse.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DecodeOutcome.h"
#include "RecordFixtures.h"
#include "core/Crypto.h"
#include "core/Text.h"
#include "spool/RecordingFinalizeRequest.h"

namespace lw {
namespace {

using testing::decodeOutcome;
using testing::outcomeOf;

const std::string kDigest = testing::kPartDigest;
// Has the form of a digest, 64 lowercase hex characters, which is enough for validate(): it does
// not compare the digest with the content. Decoding does make that comparison.
const std::string kPlaceholder(64, '0');
const std::string kEndedAt = "2024-05-01T10:00:00Z";
const RecordingCodec kCodec{"m4a", "aac-lc", 16000, 1};

// 480000 frames at 16000 Hz are the 30 s given as 30000 ms. Without nanosecond offsets there is no
// alignment to keep, so tests can change this part's millisecond values freely and it stays valid.
RecordingPartMetadata unavailablePart() {
  return {SpoolTrack::microphone,
          0,
          0,
          30000,
          4096,
          kDigest,
          SpoolPartTiming{SpoolPartTiming::Unavailable{480000}},
          kCodec};
}

// Follows on from 30 s to 60 s. The milliseconds must match the nanoseconds: 30,000,000,000 /
// 1,000,000 = 30000 for the offset, and (60,000,000,000 - 30,000,000,000) / 1,000,000 = 30000 for
// the duration.
RecordingPartMetadata availablePart() {
  return {SpoolTrack::system,
          1,
          30000,
          30000,
          8192,
          kDigest,
          SpoolPartTiming{SpoolPartTiming::Available{7, 30'000'000'000, 60'000'000'000, 480000}},
          kCodec};
}

// Starts at 2.5 ms and lasts 1,999,999 ns.
SpoolGap routeGap() { return {SpoolTrack::system, 2, 1, 2'500'000, 1'999'999, "route_changed"}; }

// The two passes every request is made in: a placeholder digest, then the canonical one.
RecordingFinalizeRequest makeRequest(std::vector<RecordingPartMetadata> parts,
                                     std::vector<SpoolTrack> partialTracks,
                                     std::vector<SpoolGap> gaps) {
  // The lists are moved into this first request, so the second pass has to read them from first
  // and not from the parameters.
  const auto first = RecordingFinalizeRequest::validate(kPlaceholder, kEndedAt, 1,
                                                        "monotonic_relative_ns", std::move(parts),
                                                        std::move(partialTracks), std::move(gaps));
  // The digest of the first request is already the final one, because the placeholder is not part
  // of the canonical text.
  return RecordingFinalizeRequest::validate(canonicalFinalizeSHA256(first), first.endedAt, 1,
                                            first.timeline.clock, first.parts, first.partialTracks,
                                            first.gaps);
}

TEST(RecordingFinalizeRequest, CanonicalTextOfTheEmptyRequest) {
  const auto request = makeRequest({}, {}, {});
  // Empty lists stay in the text as [], and finalize_sha256 is absent. Any change in key order or
  // spacing would give another digest for the same request.
  const std::string expected =
      R"({"ended_at":"2024-05-01T10:00:00Z","gaps":[],"partial_tracks":[],"parts":[],)"
      R"("protocol_version":2,"timeline":{"clock":"monotonic_relative_ns","version":1}})";
  EXPECT_EQ(canonicalFinalizeText(request), expected);
  EXPECT_EQ(request.finalizeSHA256, text::hexString(crypto::sha256(expected)));
}

TEST(RecordingFinalizeRequest, CanonicalDigestOfAKnownText) {
  auto request = makeRequest({}, {}, {});
  // The stored digest still belongs to the old end time here; the function works from the current
  // fields and does not read it.
  request.endedAt = "2024-05-01T09:30:00Z";
  // SHA-256 of the empty request's canonical text with that end time, computed independently.
  EXPECT_EQ(canonicalFinalizeSHA256(request),
            "a15a890fbf1f3bdaef1578fadaa0ac0f02659ece39b33c2bc2659c2af818c2db");
}

TEST(RecordingFinalizeRequest, CanonicalTextOfAPartWithUnavailableTiming) {
  const std::string text = canonicalFinalizeText(makeRequest({unavailablePart()}, {}, {}));
  // Unavailable timing contributes just its status and frame count; the epoch and offsets are left
  // out instead of being written as null.
  const std::string part =
      R"({"byte_size":4096,"codec":{"channels":1,"codec":"aac-lc","container":"m4a",)"
      R"("sample_rate_hz":16000},"duration_ms":30000,"offset_ms":0,"plaintext_sha256":")" +
      kDigest +
      R"(","sequence":0,"timing":{"alignment_status":"unavailable","pcm_frame_count":480000},)"
      R"("track":"microphone"})";
  // The brackets around the part also prove that it is the only element of the list.
  EXPECT_NE(text.find(R"("parts":[)" + part + "]"), std::string::npos) << text;
}

TEST(RecordingFinalizeRequest, CanonicalTextFollowsTheMemberOrderOfEveryObject) {
  const auto request = makeRequest({availablePart()}, {SpoolTrack::system}, {routeGap()});
  // The keys of nested objects are sorted too, for example duration_ms, duration_ns, reason,
  // start_offset_ms in a gap. List elements keep the order in which the request holds them.
  EXPECT_EQ(
      canonicalFinalizeText(request),
      R"({"ended_at":"2024-05-01T10:00:00Z",)"
      R"("gaps":[{"duration_ms":1,"duration_ns":1999999,"reason":"route_changed",)"
      R"("start_offset_ms":2,"start_offset_ns":2500000,"track":"system"}],)"
      R"("partial_tracks":["system"],)"
      R"("parts":[{"byte_size":8192,"codec":{"channels":1,"codec":"aac-lc","container":"m4a",)"
      R"("sample_rate_hz":16000},"duration_ms":30000,"offset_ms":30000,"plaintext_sha256":")" +
          kDigest +
          R"(","sequence":1,"timing":{"alignment_status":"available","clock_epoch":7,)"
          R"("end_offset_ns":60000000000,"pcm_frame_count":480000,)"
          R"("start_offset_ns":30000000000},"track":"system"}],)"
          R"("protocol_version":2,"timeline":{"clock":"monotonic_relative_ns","version":1}})");
  // The body keeps the declaration order and carries the digest.
  EXPECT_TRUE(request.toJson().dump().starts_with(
      R"({"protocol_version":2,"finalize_sha256":")" + request.finalizeSHA256 +
      R"(","ended_at":"2024-05-01T10:00:00Z","timeline":{"version":1,"clock":)"));
}

TEST(RecordingFinalizeRequest, DigestIgnoresItsOwnFieldAndCoversEveryOther) {
  SpoolGap secondGap{SpoolTrack::microphone, 0, 0, 0, 999'999, "recovery"};
  // Half a millisecond of slack, so that either offset can move by a nanosecond and stay aligned.
  RecordingPartMetadata slack = availablePart();
  // The end becomes 60,000,500,000 ns. Moving the start up by 1 then leaves 30,000,499,999 ns,
  // still 30000 ms; without the slack it would leave 29,999,999,999 ns, which truncates to 29999
  // ms and is refused.
  std::get<SpoolPartTiming::Available>(slack.timing.value).endOffsetNanoseconds += 500'000;
  const RecordingFinalizeRequest base =
      makeRequest({unavailablePart(), slack}, {SpoolTrack::microphone}, {routeGap(), secondGap});
  RecordingFinalizeRequest otherDigest = base;
  otherDigest.finalizeSHA256 = std::string(64, 'f');
  EXPECT_EQ(canonicalFinalizeSHA256(otherDigest), base.finalizeSHA256);

  using Change = std::function<void(RecordingFinalizeRequest&)>;
  // Relies on the part with available timing being second in base; std::get throws if parts[1]
  // holds the other alternative.
  const auto available = [](RecordingFinalizeRequest& r) -> SpoolPartTiming::Available& {
    return std::get<SpoolPartTiming::Available>(r.parts[1].timing.value);
  };
  // Each change must leave a valid request, since the digest function refuses an invalid one.
  // Hence the gap values move within the same millisecond: 2,500,001 ns still truncates to 2 ms
  // and 1,999,998 ns to 1 ms. The millisecond changes go to parts[0], whose timing is unavailable
  // and therefore not compared.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"ended_at", [](auto& r) { r.endedAt = "2024-05-01T10:00:01Z"; }},
      {"track", [](auto& r) { r.parts[0].track = SpoolTrack::system; }},
      {"sequence", [](auto& r) { r.parts[0].sequence = 5; }},
      {"offset_ms", [](auto& r) { r.parts[0].offsetMilliseconds = 1; }},
      {"duration_ms", [](auto& r) { r.parts[0].durationMilliseconds = 29999; }},
      {"byte_size", [](auto& r) { r.parts[0].byteSize = 4097; }},
      {"plaintext_sha256", [](auto& r) { r.parts[0].plaintextSHA256[0] = '8'; }},
      {"pcm_frame_count",
       [](auto& r) { r.parts[0].timing = {SpoolPartTiming::Unavailable{480001}}; }},
      {"clock_epoch", [&](auto& r) { available(r).clockEpoch = 8; }},
      {"start_offset_ns", [&](auto& r) { available(r).startOffsetNanoseconds += 1; }},
      {"end_offset_ns", [&](auto& r) { available(r).endOffsetNanoseconds += 1; }},
      {"container", [](auto& r) { r.parts[0].codec.container = "mp4"; }},
      {"codec", [](auto& r) { r.parts[0].codec.codec = "aac"; }},
      {"sample_rate_hz", [](auto& r) { r.parts[0].codec.sampleRateHz = 8000; }},
      {"channels", [](auto& r) { r.parts[0].codec.channels = 2; }},
      {"partial_tracks added", [](auto& r) { r.partialTracks.push_back(SpoolTrack::system); }},
      {"partial_tracks removed", [](auto& r) { r.partialTracks.clear(); }},
      {"partial_tracks other", [](auto& r) { r.partialTracks = {SpoolTrack::system}; }},
      {"gap track", [](auto& r) { r.gaps[0].track = SpoolTrack::microphone; }},
      {"gap reason", [](auto& r) { r.gaps[0].reason = "unknown"; }},
      {"gap start", [](auto& r) { r.gaps[0].startOffsetNanoseconds = 2'500'001; }},
      {"gap duration", [](auto& r) { r.gaps[0].durationNanoseconds = 1'999'998; }},
      {"gap removed", [](auto& r) { r.gaps.pop_back(); }},
      {"part removed", [](auto& r) { r.parts.pop_back(); }},
      {"part order", [](auto& r) { std::swap(r.parts[0], r.parts[1]); }},
      {"gap order", [](auto& r) { std::swap(r.gaps[0], r.gaps[1]); }},
  };
  // Seeded with the base digest, so insert() fails when a change has no effect and also when two
  // different changes lead to the same digest.
  std::set<std::string> digests = {base.finalizeSHA256};
  for (const auto& [name, change] : changes) {
    RecordingFinalizeRequest changed = base;
    change(changed);
    std::string digest;
    // Checked apart from the insertion, because a refusal would leave digest empty and an empty
    // text could still be new to the set.
    EXPECT_EQ(outcomeOf([&] { digest = canonicalFinalizeSHA256(changed); }), "ok") << name;
    EXPECT_TRUE(digests.insert(digest).second) << name << " left the digest unchanged";
  }
}

TEST(RecordingFinalizeRequest, ValidateRules) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string expected;
  };
  // Returns a closure so that validate() runs inside outcomeOf() and not while the table is being
  // built. The gap is captured by value, as the parameter is gone by the time the closure is
  // called.
  const auto gapRequest = [](SpoolGap gap) {
    return [gap] {
      RecordingFinalizeRequest::validate(kPlaceholder, kEndedAt, 1, "monotonic_relative_ns", {}, {},
                                         {gap});
    };
  };
  const auto partRequest = [](RecordingPartMetadata part) {
    return [part] {
      RecordingFinalizeRequest::validate(kPlaceholder, kEndedAt, 1, "monotonic_relative_ns", {part},
                                         {}, {});
    };
  };
  const auto headRequest = [](std::string digest, std::string endedAt, std::int64_t version,
                              std::string clock, std::vector<SpoolTrack> tracks) {
    return [=] {
      RecordingFinalizeRequest::validate(digest, endedAt, version, clock, {}, tracks, {});
    };
  };
  // The offset becomes 30001 ms while the start in nanoseconds still gives 30000.
  RecordingPartMetadata misaligned = availablePart();
  misaligned.offsetMilliseconds += 1;
  RecordingPartMetadata noFrames = unavailablePart();
  noFrames.timing = {SpoolPartTiming::Unavailable{0}};
  const std::vector<SpoolTrack> both = {SpoolTrack::microphone, SpoolTrack::system};
  // Milliseconds are truncated, not rounded: 2.5 ms goes with 2, and 3 is refused. A gap may be as
  // short as 1 ns, which is 0 ms, but not 0 ns. For the start of 2^53 ns the millisecond value
  // 9,007,199,254 is the correct quotient, so the refusal comes from the size of the number and
  // not from alignment.
  const std::vector<Case> cases = {
      {"gap at 2.5 ms with 2 ms", gapRequest(routeGap()), "ok"},
      {"gap at 2.5 ms with 3 ms",
       gapRequest({SpoolTrack::system, 3, 1, 2'500'000, 1'999'999, "route_changed"}),
       "invalidRequest"},
      {"gap of 0 ns", gapRequest({SpoolTrack::system, 0, 0, 0, 0, "unknown"}), "invalidRequest"},
      {"gap of 1 ns", gapRequest({SpoolTrack::system, 0, 0, 0, 1, "unknown"}), "ok"},
      {"gap without start ns", gapRequest({SpoolTrack::system, 0, 0, std::nullopt, 1, "unknown"}),
       "invalidRequest"},
      {"gap without duration ns",
       gapRequest({SpoolTrack::system, 0, 0, 0, std::nullopt, "unknown"}), "invalidRequest"},
      {"gap reason Recovery", gapRequest({SpoolTrack::system, 0, 0, 0, 1, "Recovery"}),
       "invalidRequest"},
      {"gap start 2^53",
       gapRequest({SpoolTrack::system, 9'007'199'254, 0, 9'007'199'254'740'992, 1, "unknown"}),
       "invalidRequest"},
      {"partial tracks twice",
       headRequest(kPlaceholder, kEndedAt, 1, "monotonic_relative_ns",
                   {SpoolTrack::system, SpoolTrack::system}),
       "invalidRequest"},
      {"both partial tracks", headRequest(kPlaceholder, kEndedAt, 1, "monotonic_relative_ns", both),
       "ok"},
      {"timeline version 2", headRequest(kPlaceholder, kEndedAt, 2, "monotonic_relative_ns", {}),
       "invalidRequest"},
      {"another clock", headRequest(kPlaceholder, kEndedAt, 1, "wall_clock_ns", {}),
       "invalidRequest"},
      {"upper-case digest",
       headRequest(std::string(64, 'A'), kEndedAt, 1, "monotonic_relative_ns", {}),
       "invalidRequest"},
      {"offset end time",
       headRequest(kPlaceholder, "2024-05-01T12:00:00+02:00", 1, "monotonic_relative_ns", {}),
       "invalidRequest"},
      {"misaligned part", partRequest(misaligned), "invalidRequest"},
      {"part without frames", partRequest(noFrames), "invalidRequest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf(c.make), c.expected) << c.name;
  }
}

TEST(RecordingFinalizeRequest, DigestRefusesWhatValidateWouldRefuse) {
  // Has a part with available timing and a gap with nanoseconds, so that the changes below have an
  // alignment and an optional value to break.
  const RecordingFinalizeRequest valid = makeRequest({availablePart()}, {}, {routeGap()});
  using Change = std::function<void(RecordingFinalizeRequest&)>;
  // The fields are public and can be altered after validate(), so the digest function has to apply
  // the rules again; otherwise it would return a digest for content that decoding refuses.
  for (const auto& [name, change] : std::vector<std::pair<std::string, Change>>{
           {"gap without ns", [](auto& r) { r.gaps[0].durationNanoseconds.reset(); }},
           {"protocol 3", [](auto& r) { r.protocolVersion = 3; }},
           {"timeline version 2", [](auto& r) { r.timeline.version = 2; }},
           {"another clock", [](auto& r) { r.timeline.clock = "wall"; }},
           {"bad end time", [](auto& r) { r.endedAt = "soon"; }},
           {"duplicate partial track",
            [](auto& r) {
              r.partialTracks = {SpoolTrack::system, SpoolTrack::system};
            }},
           {"misaligned part", [](auto& r) { r.parts[0].durationMilliseconds += 1; }},
       }) {
    RecordingFinalizeRequest broken = valid;
    change(broken);
    EXPECT_EQ(outcomeOf([&] { canonicalFinalizeSHA256(broken); }), "invalidRequest") << name;
  }
}

TEST(RecordingFinalizeRequest, StrictDecoding) {
  const RecordingFinalizeRequest request =
      makeRequest({unavailablePart(), availablePart()}, {SpoolTrack::system}, {routeGap()});
  const json::Value body = records::toValue(request.toJson());
  EXPECT_EQ(RecordingFinalizeRequest::fromJson(body), request);
  // The code depends on which record notices the problem: surplus keys in the timeline or a gap
  // give spool.invalidManifest, those in the request or a part give invalidRequest. A null
  // duration_ns gets past the key check and is refused like a gap without nanoseconds. With a
  // changed ended_at both fields are well formed, but the digest recomputed from the content no
  // longer matches. 2.0 is refused for its type although it equals 2.
  testing::expectOutcomes<RecordingFinalizeRequest>(
      body,
      {
          {"an eighth key", [](json::Value& v) { v["device_id"] = "x"; }, "invalidRequest"},
          {"missing gaps", [](json::Value& v) { v.erase("gaps"); }, "invalidRequest"},
          {"protocol 1", [](json::Value& v) { v["protocol_version"] = 1; }, "invalidRequest"},
          {"not the canonical digest",
           [](json::Value& v) { v["finalize_sha256"] = std::string(64, 'e'); }, "invalidRequest"},
          {"digest of another request",
           [](json::Value& v) { v["ended_at"] = "2024-05-01T10:00:01Z"; }, "invalidRequest"},
          {"timeline extra key", [](json::Value& v) { v["timeline"]["zone"] = "UTC"; },
           "spool.invalidManifest"},
          {"gap extra key", [](json::Value& v) { v["gaps"][0]["note"] = ""; },
           "spool.invalidManifest"},
          {"gap null ns", [](json::Value& v) { v["gaps"][0]["duration_ns"] = nullptr; },
           "invalidRequest"},
          {"part extra key", [](json::Value& v) { v["parts"][0]["status"] = "closed"; },
           "invalidRequest"},
          {"unknown partial track", [](json::Value& v) { v["partial_tracks"][0] = "camera"; },
           "json.invalidValue"},
          {"float version", [](json::Value& v) { v["protocol_version"] = 2.0; },
           "json.notAnInteger"},
      });
  // The repeated key is reported as a JSON error, ahead of the request's own rules.
  EXPECT_EQ(
      decodeOutcome<RecordingFinalizeRequest>(testing::withDuplicateKey(body, "finalize_sha256")),
      "json.duplicateKey");
}

}  // namespace
}  // namespace lw
