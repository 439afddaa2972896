// A recording a crash left open whose key the keyring cannot give: a key proven gone (the keyring
// answered without it) closes the recording with its leftover as a "recovery" gap and leaves no
// plaintext; a keyring that did not answer leaves everything as it was for a later try, which
// seals the leftover once the keyring answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "spool/ClosedRecordingFixture.h"
#include "spool/RecordingKeyStore.h"
#include "spool/SpoolLayout.h"
#include "support/InMemoryKeychain.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

class DecodesTwelveSeconds final : public SpoolLeftoverAudioReading {
 public:
  std::optional<SpoolLeftoverAudio> readLeftover(int) override { return SpoolLeftoverAudio{192'000, 16'000, 1}; }
};

class InterruptedCloseKeyTest : public ClosedRecordingTest {
 protected:
  std::vector<InterruptedRecordingClose> launch() { return launchClosing(reader); }
  std::vector<InterruptedRecordingClose> launch(std::shared_ptr<RecordingKeyStore> over) {
    return launchClosing(reader, std::move(over));
  }

  DecodesTwelveSeconds reader;
};

TEST_F(InterruptedCloseKeyTest, AKeyProvenGoneClosesTheRecordingWithARecoveryGapAndNoPlaintext) {
  leaveInterruptedRecording("rec-keyless", 2);
  keys->deleteKey("rec-keyless");

  const auto closed = launch();
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].failure, std::nullopt);
  EXPECT_TRUE(closed[0].sealed.empty());
  ASSERT_EQ(closed[0].gaps.size(), 1U);
  EXPECT_EQ(closed[0].gaps[0].track, SpoolTrack::microphone);
  EXPECT_EQ(closed[0].gaps[0].reason, "recovery");
  EXPECT_EQ(closed[0].gaps[0].startOffsetNanoseconds, std::optional<std::uint64_t>(60 * kSecond));

  const SpoolManifest manifest = spool->loadManifest("rec-keyless");
  EXPECT_TRUE(manifest.endedAt);
  EXPECT_EQ(manifest.parts.size(), 2U);
  EXPECT_EQ(manifest.gaps, closed[0].gaps);
  EXPECT_EQ(manifest.partialTracks, std::optional(std::vector<SpoolTrack>{SpoolTrack::microphone}));
  EXPECT_FALSE(fs::exists(folder("rec-keyless") / spool_layout::kInProgressMarker));
  EXPECT_EQ(plaintextLeft("rec-keyless"), std::vector<std::string>{});
  // Nothing is left for a later launch to close.
  EXPECT_TRUE(launch().empty());
}

TEST_F(InterruptedCloseKeyTest, AKeyringThatDoesNotAnswerLeavesTheRecordingForALaterTryThatSealsIt) {
  leaveInterruptedRecording("rec-locked", 2);
  // Last written as its last whole fragment closed: nothing after it was lost.
  leftoverLastWritten("rec-locked", std::chrono::seconds(72));
  const std::vector<std::string> leftover = plaintextLeft("rec-locked");
  ASSERT_EQ(leftover.size(), 1U);

  keys->answering = false;
  const auto waiting = launch();
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].failure, std::optional<std::string>("keyUnavailable"));
  EXPECT_FALSE(spool->loadManifest("rec-locked").endedAt);
  EXPECT_EQ(plaintextLeft("rec-locked"), leftover);

  keys->answering = true;
  const auto closed = launch();
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].failure, std::nullopt);
  EXPECT_EQ(closed[0].sealed, (std::vector<InterruptedRecordingClose::SealedPart>{{SpoolTrack::microphone, 2, 12'000}}));
  EXPECT_TRUE(closed[0].gaps.empty());
  EXPECT_TRUE(spool->loadManifest("rec-locked").endedAt);
  EXPECT_EQ(plaintextLeft("rec-locked"), std::vector<std::string>{});
}

// The production key store over a keychain that fails at launch, locked or with an error of its
// own: the recording stays open with its leftover for a later try, which seals it.
TEST_F(InterruptedCloseKeyTest, AKeychainFailureAtLaunchKeepsTheLeftover) {
  for (const KeychainError::Code failure : {KeychainError::Code::unavailable, KeychainError::Code::failure}) {
    SCOPED_TRACE(toString(failure));
    const std::string id = "rec-" + std::string(toString(failure));
    leaveInterruptedRecording(id, 2);
    const std::vector<std::string> leftover = plaintextLeft(id);
    auto keychain = std::make_shared<InMemoryKeychain>();
    keychain->add(std::string(kRecordingKeyService), id, keys->loadKey(id).span());
    auto stored = std::make_shared<SecretServiceRecordingKeyStore>(keychain, std::make_shared<SystemRandomness>());

    keychain->setFailure(failure);
    const auto waiting = launch(stored);
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_EQ(waiting[0].failure, std::optional<std::string>("keyUnavailable"));
    EXPECT_FALSE(spool->loadManifest(id).endedAt);
    EXPECT_EQ(plaintextLeft(id), leftover);

    keychain->setFailure(std::nullopt);
    const auto closed = launch(stored);
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].failure, std::nullopt);
    EXPECT_EQ(closed[0].sealed.size(), 1U);
    EXPECT_EQ(plaintextLeft(id), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lw::test
