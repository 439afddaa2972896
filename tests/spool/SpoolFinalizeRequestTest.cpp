#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "records/RecordingUploadError.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolManifestCoding.h"
#include "spool/SpoolTestManifest.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;

std::string readData(const std::string& name) {
  std::ifstream in(fs::path(LW_SPOOL_TEST_DATA) / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "spool:<case>", "upload:<case>" or "ok".
std::string requestOutcomeOf(const std::function<void()>& operation) {
  try {
    operation();
    return "ok";
  } catch (const SpoolError& error) {
    return "spool:" + std::string(toString(error.errorCase()));
  } catch (const RecordingUploadError& error) {
    return "upload:" + toString(error.errorCase());
  }
}

SpoolManifest closedManifest() {
  SpoolManifest manifest = test::testManifest();
  manifest.startedAt = "2026-03-01T09:15:01Z";
  manifest.startTimeZone = RecordingStartTimeZone{"Europe/Zurich", 60};
  manifest.endedAt = "2026-03-01T10:00:00Z";
  return manifest;
}

TEST(SpoolFinalizeRequest, TheKeptClosedManifestGivesItsCanonicalTextAndDigest) {
  // Both tracks, a part with its own codec, one without timing, a gap shorter than a millisecond,
  // a partial track, and an acknowledgement and finalization state the request must not carry.
  const SpoolManifest manifest = decodeManifest(readData("closed-manifest.json"));
  const RecordingFinalizeRequest request = RecordingFinalizeRequest::fromManifest(manifest);

  const std::string expected = readData("closed-manifest.finalize.txt");
  EXPECT_EQ(canonicalFinalizeText(request), expected);
  EXPECT_EQ(request.finalizeSHA256,
            "88ff3290c866a58c13bb680764884e1876616220af42024da88be6444e859d8f");
  EXPECT_EQ(request.protocolVersion, 2);
  EXPECT_EQ(request.endedAt, "2026-03-01T09:16:31.250Z");
  EXPECT_EQ(request.partialTracks, std::vector<SpoolTrack>{SpoolTrack::system});
  EXPECT_EQ(request.gaps, manifest.gaps);
  ASSERT_EQ(request.parts.size(), manifest.parts.size());
  for (std::size_t i = 0; i < request.parts.size(); ++i) {
    EXPECT_EQ(request.parts[i],
              RecordingPartMetadata::fromSpoolPart(manifest.parts[i], manifest.codec));
  }
  // The body the server receives carries the same digest and reads back as the same request.
  EXPECT_EQ(RecordingFinalizeRequest::fromJson(records::toValue(request.toJson())), request);
}

TEST(SpoolFinalizeRequest, OnlyWhatTheServerHoldsChangesTheDigest) {
  const SpoolManifest manifest = closedManifest();
  const std::string digest = RecordingFinalizeRequest::fromManifest(manifest).finalizeSHA256;

  SpoolManifest confirmed = manifest;
  confirmed.serverRecordingID = "server-rec-0001";
  confirmed.parts[0].status = SpoolPartStatus::accepted;
  confirmed.acceptedParts = std::vector{SpoolAcknowledgement{
      SpoolTrack::microphone, 0, manifest.parts[0].plaintextSHA256, "2026-03-01T10:01:00Z"}};
  confirmed.finalization = {SpoolFinalizationState::finalized, std::string(64, 'b'),
                            "2026-03-01T10:02:00Z", std::nullopt};
  confirmed.codec->bitrateBps = 24'000;
  EXPECT_EQ(RecordingFinalizeRequest::fromManifest(confirmed).finalizeSHA256, digest);

  SpoolManifest otherPart = manifest;
  otherPart.parts[2].plaintextSHA256 = std::string(64, 'c');
  EXPECT_NE(RecordingFinalizeRequest::fromManifest(otherPart).finalizeSHA256, digest);
  SpoolManifest otherGap = manifest;
  otherGap.gaps[0].reason = "recovery";
  EXPECT_NE(RecordingFinalizeRequest::fromManifest(otherGap).finalizeSHA256, digest);
}

TEST(SpoolFinalizeRequest, APartWithoutItsOwnCodecIsDescribedByTheRecordingsCodec) {
  SpoolManifest manifest = closedManifest();
  manifest.parts[0].codec.reset();
  manifest.codec = SpoolCodec{"m4a", "aac-lc", 12'000, 1, 24'000};
  const RecordingFinalizeRequest request = RecordingFinalizeRequest::fromManifest(manifest);
  EXPECT_EQ(request.parts[0].codec, (RecordingCodec{"m4a", "aac-lc", 12'000, 1}));
  EXPECT_EQ(request.parts[1].codec, (RecordingCodec{"m4a", "aac-lc", 16'000, 1}));
}

TEST(SpoolFinalizeRequest, AnEmptyRecordingGivesEmptyLists) {
  SpoolManifest manifest = closedManifest();
  manifest.parts.clear();
  manifest.gaps.clear();
  const RecordingFinalizeRequest request = RecordingFinalizeRequest::fromManifest(manifest);
  EXPECT_TRUE(request.parts.empty());
  EXPECT_TRUE(request.gaps.empty());
  EXPECT_TRUE(request.partialTracks.empty());
  EXPECT_EQ(canonicalFinalizeText(request),
            R"({"ended_at":"2026-03-01T10:00:00Z","gaps":[],"partial_tracks":[],"parts":[],)"
            R"("protocol_version":2,"timeline":{"clock":"monotonic_relative_ns","version":1}})");
}

TEST(SpoolFinalizeRequest, RefusalsComeInTheirOrder) {
  const auto outcome = [](const std::function<void(SpoolManifest&)>& change) {
    SpoolManifest manifest = closedManifest();
    change(manifest);
    return requestOutcomeOf([&] { RecordingFinalizeRequest::fromManifest(manifest); });
  };
  struct Case {
    const char* name;
    std::function<void(SpoolManifest&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"closed", [](SpoolManifest&) {}, "ok"},
      // The manifest's own rules come first, even before the missing end.
      {"reordered and open",
       [](SpoolManifest& m) {
         m.endedAt.reset();
         m.parts[2].sequence = 2;
       },
       "spool:missingOrReorderedPart"},
      {"no end", [](SpoolManifest& m) { m.endedAt.reset(); }, "spool:invalidManifest"},
      {"no recording codec though every part has its own",
       [](SpoolManifest& m) { m.codec.reset(); }, "spool:invalidManifest"},
      {"a recording codec token outside ASCII",
       [](SpoolManifest& m) { m.codec->container = "m\xC3\xA4"; }, "spool:invalidManifest"},
      {"a recording codec of 48 channels, for a part without its own",
       [](SpoolManifest& m) {
         m.parts[0].codec.reset();
         m.codec->channels = 48;
       },
       "spool:invalidManifest"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.change), c.expected) << c.name;
}

}  // namespace
}  // namespace lw
