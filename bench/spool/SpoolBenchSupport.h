#pragma once

// What the spool's benchmarks share: a scratch folder on tmpfs, one in-memory recording key, a
// recording's manifest and its parts' 30-second timing.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Crypto.h"
#include "spool/EncryptedSpool.h"

namespace lw::bench {

inline const SpoolCodec kCodec{"m4a", "aac-lc", 16'000, 1, 32'000};

// A private folder on tmpfs ($LW_BENCH_FOLDER when set), removed at the end of the benchmark.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* base = std::getenv("LW_BENCH_FOLDER");
    std::string pattern = std::string(base != nullptr ? base : "/dev/shm") + "/lw-spool-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One fixed key for every recording, its reads counted: the keychain is not what is measured.
class FixedKeyStore final : public RecordingKeyStore {
 public:
  crypto::SecureBytes createKey(std::string_view) override { return key_; }
  crypto::SecureBytes loadKey(std::string_view) override {
    ++loads;
    return key_;
  }
  void deleteKey(std::string_view) override {}

  std::atomic<std::int64_t> loads{0};

 private:
  crypto::SecureBytes key_ = crypto::randomKey();
};

// A spool on `folder` as capture writes into it: the fixed key, real randomness and capacity,
// parts sealed as `remuxing` makes them.
inline std::shared_ptr<EncryptedSpool> captureSpool(const std::filesystem::path& folder, SpoolLockRegistry& locks,
                                                    std::shared_ptr<SpoolPartRemuxing> remuxing = nullptr) {
  return std::make_shared<EncryptedSpool>(folder / "Recordings", std::make_shared<FixedKeyStore>(),
                                          std::make_shared<SystemRandomness>(), std::make_shared<FileSystemCapacity>(),
                                          std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks, std::move(remuxing));
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline SpoolManifest openManifest(std::string_view id) {
  SpoolManifest manifest;
  manifest.clientRecordingID = std::string(id);
  manifest.deviceID = "device-0001";
  manifest.deploymentID = "deployment-01";
  manifest.createdAt = "2026-03-01T09:15:00Z";
  manifest.observedTarget = {"macos", "native_app", "us.zoom.xos", "2026-03-01T09:14:59Z"};
  manifest.codec = kCodec;
  return manifest;
}

// The nth 30-second part of a track.
inline SpoolPartTiming timingOf(std::int64_t sequence) {
  const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30'000'000'000ULL;
  return SpoolPartTiming{SpoolPartTiming::Available{1, start, start + 30'000'000'000ULL, 480'000}};
}

}  // namespace lw::bench
