#pragma once

// A spool over a private temporary root, an in-memory keychain and a capacity provider the test
// sets, with helpers to create recordings and write, commit and read back parts.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/Crypto.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolTestSupport.h"
#include "support/InMemoryKeychain.h"
#include "support/TempDirectory.h"

namespace lw::test {

inline constexpr std::string_view kRecordingID = "rec-0001-abcdef";
inline const SpoolCodec kPartCodec{"m4a", "aac-lc", 16'000, 1, 32'000};

// A manifest as capture starts it: no parts, no end.
inline SpoolManifest openSpoolManifest(std::string_view id = kRecordingID) {
  SpoolManifest manifest;
  manifest.clientRecordingID = std::string(id);
  manifest.deviceID = "device-0001";
  manifest.deploymentID = "deployment-01";
  manifest.createdAt = "2026-03-01T09:15:00Z";
  manifest.observedTarget = {"macos", "native_app", "us.zoom.xos", "2026-03-01T09:14:59Z"};
  manifest.codec = kPartCodec;
  return manifest;
}

// Free bytes on the volume and bytes used by the spool as the test says; the used bytes are
// measured from disk unless set. A look at the free space fails while `failing`, and the next
// `failures` times.
class FakeCapacity final : public SpoolCapacityProviding {
 public:
  std::int64_t availableCapacity(const std::filesystem::path&) const override {
    if (failing || failures > 0) {
      if (failures > 0) --failures;
      throw std::system_error(std::make_error_code(std::errc::io_error), "statvfs");
    }
    return freeBytes;
  }
  std::int64_t allocatedSize(const std::filesystem::path& path) const override {
    return usedBytes ? *usedBytes : measureAllocatedSize(path);
  }

  std::int64_t freeBytes = std::int64_t{1} << 40;
  std::optional<std::int64_t> usedBytes;
  bool failing = false;
  mutable int failures = 0;
};

// Fails a write or a commit with faultInjected the nth time it passes one station.
class FailAtStation final : public SpoolFaultInjecting {
 public:
  using Station = std::variant<SpoolWriteStep, SpoolCommitStep>;
  explicit FailAtStation(Station station, int occurrence = 1)
      : station_(station), remaining_(occurrence) {}
  void reached(SpoolWriteStep step) override { pass(step); }
  void reachedCommitStep(SpoolCommitStep step) override { pass(step); }

 private:
  void pass(Station station) {
    if (station == station_ && --remaining_ == 0) throw SpoolError(SpoolError::Case::faultInjected);
  }
  Station station_;
  int remaining_;
};

// A 30-second part at its place on the track's timeline.
inline SpoolPartTiming partTiming(std::int64_t sequence) {
  const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30'000'000'000ULL;
  return SpoolPartTiming{SpoolPartTiming::Available{1, start, start + 30'000'000'000ULL, 480'000}};
}

class SpoolStoreTest : public ::testing::Test {
 protected:
  // A spool over the test's root and keychain; a fault hook, when given, sees every write.
  // Parts are sealed as `remuxing` makes them, as written without.
  std::unique_ptr<EncryptedSpool> makeSpool(
      std::shared_ptr<SpoolFaultInjecting> fault = std::make_shared<NoSpoolFault>(),
      std::shared_ptr<SpoolPartRemuxing> remuxing = nullptr) {
    auto random = std::make_shared<SystemRandomness>();
    return std::make_unique<EncryptedSpool>(
        root(), std::make_shared<SecretServiceRecordingKeyStore>(keychain, random), random,
        capacity, std::move(fault), SpoolPolicy{}, locks, std::move(remuxing));
  }

  std::filesystem::path root() const { return temp.path() / "Lumenwarden Companion" / "Recordings"; }
  std::filesystem::path folder(std::string_view id = kRecordingID) const { return root() / id; }

  static SpoolManifest openManifest(std::string_view id = kRecordingID) { return openSpoolManifest(id); }

  // Reserves the part, writes the bytes as capture would and commits it.
  SpoolPart storePart(SpoolTrack track, std::int64_t sequence, const std::vector<std::uint8_t>& bytes,
                      std::string_view id = kRecordingID) {
    const SpoolPrivatePartFile handle = spool->reservePart(id, track, sequence, kPartCodec);
    writeFileBytes(handle.destination, bytes);
    return spool->commitPart(handle, sequence * 30'000, 30'000, partTiming(sequence));
  }

  // The part's plaintext as an upload receives it.
  std::vector<std::uint8_t> streamed(SpoolTrack track, std::int64_t sequence,
                                     std::string_view id = kRecordingID) {
    std::vector<std::uint8_t> bytes;
    spool->streamDecryptedPart(id, track, sequence, [&](std::span<const std::uint8_t> chunk) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    });
    return bytes;
  }

  TempDirectory temp;
  SpoolLockRegistry locks;
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<FakeCapacity> capacity = std::make_shared<FakeCapacity>();
  std::unique_ptr<EncryptedSpool> spool = makeSpool();
};

}  // namespace lw::test
