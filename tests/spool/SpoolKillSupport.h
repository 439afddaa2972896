#pragma once

// Stopping a spool operation for real: the operation runs in a forked child that is SIGKILLed at
// its nth station (a step of a write or a removal), and the test looks at what is left on disk.
// Recording keys live in files here, so that, as with the real keychain, what the killed process
// did to them outlives it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "spool/EncryptedSpool.h"
#include "spool/SpoolTestSupport.h"

namespace lw::test {

// One key per file, in a folder of the test's.
class FileRecordingKeys final : public RecordingKeyStore {
 public:
  explicit FileRecordingKeys(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }

  crypto::SecureBytes createKey(std::string_view recordingID) override {
    if (!answering) throw SpoolError(SpoolError::Case::keyUnavailable);
    if (has(recordingID)) throw SpoolError(SpoolError::Case::missingKey);
    crypto::SecureBytes key = crypto::randomKey();
    writeFileBytes(file(recordingID), std::vector<std::uint8_t>(key.data(), key.data() + key.size()));
    return key;
  }
  crypto::SecureBytes loadKey(std::string_view recordingID) override {
    ++loads;
    if (!answering) throw SpoolError(SpoolError::Case::keyUnavailable);
    if (!has(recordingID)) throw SpoolError(SpoolError::Case::missingKey);
    return crypto::SecureBytes(readFileBytes(file(recordingID)));
  }
  void deleteKey(std::string_view recordingID) override {
    std::filesystem::remove(file(recordingID));
  }
  bool has(std::string_view recordingID) const {
    return std::filesystem::exists(file(recordingID));
  }

  // Keychain reads so far.
  int loads = 0;
  // False for a keyring that does not answer (locked, its prompt unanswered): every read and
  // creation is keyUnavailable, the keys kept as they are.
  bool answering = true;

 private:
  std::filesystem::path file(std::string_view recordingID) const {
    return folder_ / std::string(recordingID);
  }
  std::filesystem::path folder_;
};

// Kills the process when it reaches its nth station.
class KillAtStation final : public SpoolFaultInjecting {
 public:
  explicit KillAtStation(int station) : remaining_(station) {}
  void reached(SpoolWriteStep) override { pass(); }
  void reachedCommitStep(SpoolCommitStep) override { pass(); }
  void reachedRemovalStep(SpoolRemovalStep) override { pass(); }

 private:
  void pass() {
    if (--remaining_ == 0) ::raise(SIGKILL);
  }
  int remaining_;
};

// Runs the operation in a child killed at its nth station. True when the child was killed there,
// false when the operation ended before reaching it.
inline bool runKilledAt(int station, const std::function<void(SpoolFaultInjecting&)>& operation) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    KillAtStation killer(station);
    try {
      operation(killer);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid");
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "station " << station;
  return false;
}

}  // namespace lw::test
