#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/Crypto.h"
#include "core/Uuid.h"
#include "spool/ProductionSpoolSegmentSink.h"
#include "spool/SpoolManifestCache.h"

namespace lw {

// What every spool instance over one root shares, read and written only under `mutex`. The work
// in flight lives here rather than in an instance: a cleanup or deletion through one instance must
// see the parts being written and the sources being read through any other.
struct SpoolRootState {
  struct IssuedPart {
    SpoolPrivatePartFile handle;
    // The instance that reserved the part: the only one that may commit it.
    const void* owner = nullptr;
    // The arguments of a commit that failed, so a later commit of the track can finish it first.
    struct FailedCommit {
      std::int64_t offsetMilliseconds = 0;
      std::int64_t durationMilliseconds = 0;
      SpoolPartTiming timing;
      // Refused only because the recording's key is not stored yet: capture has gone on, and the
      // part is sealed, in order, once the key is.
      bool awaitingKey = false;
    };
    std::optional<FailedCommit> failedCommit;
  };

  std::mutex mutex;
  // Part handles reserved and not yet committed, by token.
  std::map<Uuid, IssuedPart> issued;
  // Recordings whose retained source a re-upload is reading, with the instance that began it.
  std::map<std::string, const void*, std::less<>> retainedSourceInUse;
  // The keys of recordings being captured, so a commit never waits on the keychain; each goes
  // when its recording is closed or removed.
  std::map<std::string, crypto::SecureBytes, std::less<>> openRecordingKeys;
  // The manifests the commits wrote last, each checked against its file before it is used.
  SpoolManifestCache manifests;
  // Recordings whose folder and key an instance is creating, or removing as an abandoned
  // creation: the keychain is called between the steps, outside the lock, and meanwhile no other
  // instance may take the half-made folder for an abandoned one.
  std::set<std::string, std::less<>> recordingsInCreation;
  // Recordings created here whose key the keychain has not stored yet, or whose parts that waited
  // for it are not all sealed yet: their commits wait behind those instead of asking the keychain
  // themselves or sealing ahead of them.
  std::set<std::string, std::less<>> keyPendingRecordings;
  // Set once the process quits: long work (the seal of the parts that waited for a key) stops
  // between two parts, its rest left on disk for the next launch. Read without the lock.
  std::shared_ptr<const std::atomic<bool>> quitting;
};

// One lock per spool root, shared by every spool instance of the process over that root, so that
// the composition root's spool, the launch recovery's and the ad-hoc runtime's never read and
// rewrite the same manifest at once. The composition root makes one registry and hands it to
// every spool it builds; there is no process-wide instance.
class SpoolLockRegistry {
 public:
  // The shared state of `root`, keyed by its canonical form; created on first use and kept while
  // any spool holds it.
  std::shared_ptr<SpoolRootState> stateFor(const std::filesystem::path& root);
  // The lock of that state.
  std::shared_ptr<std::mutex> lockFor(const std::filesystem::path& root);
  // The process is quitting: every root's long work stops at its next step.
  void quit() { quitting_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<SpoolRootState>> states_;
};

}  // namespace lw
