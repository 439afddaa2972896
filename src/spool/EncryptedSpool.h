#pragma once

// The one store of recordings on disk. An instance is a thread-safe object whose operations never
// suspend: each runs whole under the lock that every instance over the same root shares, and
// callers on the core queue run it on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "spool/InterruptedRecordingClose.h"
#include "spool/PartEnvelopeFile.h"
#include "spool/ProductionSpoolSegmentSink.h"
#include "spool/RecordingDurableOperationLedger.h"
#include "spool/RecordingKeyStore.h"
#include "spool/RecordingRetentionSidecar.h"
#include "spool/RecordingStartTimeZone.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolKeyWorker.h"
#include "spool/SpoolLockRegistry.h"
#include "spool/SpoolManifest.h"
#include "spool/SpoolPartRemuxing.h"
#include "spool/SpoolPolicy.h"
#include "spool/SpoolPrivateRecords.h"
#include "spool/SpoolProviders.h"

namespace lw {

// "<data home>/Lumenwarden Companion/Recordings": $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share. None when neither gives an absolute folder.
std::optional<std::filesystem::path> defaultSpoolRoot(const char* xdgDataHome, const char* home);

// The capacity decision for new data: allowed, allowed but close to a limit, or refused (asked for
// a new recording, or for a part commit).
enum class SpoolCapacityStatus { available, nearLimit, refused, refusedForCommit };

// What rolling a recording's interrupted commits forward left: the manifest with every part whose
// sealed file reached its final name, and whether records of unfinished parts remain.
struct SpoolCommitRecovery {
  SpoolManifest manifest;
  // A transaction stays: its part file is missing, or nothing verifies it.
  bool staleTransaction = false;
  // A reservation record stays in "transactions".
  bool reservationsRemain = false;
};

// The names unfinished parts may leave in a recording folder: temporary envelopes per track folder
// (and the sealed file of a transaction the manifest could not take) and plaintext files in
// "private".
struct SpoolAllowedLeftovers {
  std::map<SpoolTrack, std::set<std::string>> cipherTemporaryNames;
  std::set<std::string> plaintextNames;
};

// What the short-recording rule writes as the evidence of its deletions.
inline constexpr std::string_view kShortRecordingEvidenceID = "short_recording_length_policy";

// A closed associated recording under a minute: deleted once the server recording is cancelled
// with this key.
struct ShortRecordingCandidate {
  SpoolManifest manifest;
  std::string cancellationKey;
  friend bool operator==(const ShortRecordingCandidate&, const ShortRecordingCandidate&) = default;
};

class EncryptedSpool : public ProductionSpoolSegmentSink {
 public:
  // Touches no file. Every spool built over one root with the same registry shares its lock.
  // Parts are sealed as `remuxing` makes their files (as written without it).
  EncryptedSpool(std::filesystem::path root, std::shared_ptr<RecordingKeyStore> keys,
                 std::shared_ptr<SpoolRandomness> random,
                 std::shared_ptr<SpoolCapacityProviding> capacity,
                 std::shared_ptr<SpoolFaultInjecting> fault, SpoolPolicy policy,
                 SpoolLockRegistry& locks, std::shared_ptr<SpoolPartRemuxing> remuxing = nullptr);
  // Forgets the parts reserved and the sources begun through this instance.
  ~EncryptedSpool() override;
  EncryptedSpool(const EncryptedSpool&) = delete;
  EncryptedSpool& operator=(const EncryptedSpool&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const SpoolPolicy& policy() const { return policy_; }

  // Makes sure the root exists as a private folder (0700), creating it and its missing ancestors.
  void ensureRootDirectory();
  // Makes sure a folder below the root exists as a private folder, creating missing parents.
  void ensureDirectory(const std::filesystem::path& directory);
  // The recording's validated manifest.
  SpoolManifest loadManifest(std::string_view recordingID);

  // 12 random bytes that none of `used` holds (invalidNonce, duplicateNonce).
  SpoolNonce uniqueNonce(const std::set<SpoolNonce>& used);

  // Whether `additionalBytes` more may be stored: the spool stays within its quota and leaves the
  // volume its minimum free space. A negative count is quotaExceeded; a volume or spool that
  // cannot be measured is capacityUnavailable.
  SpoolCapacityStatus capacityStatus(std::int64_t additionalBytes, bool forCommit);

  // Creates an open recording: its folder, its manifest, the "in-progress" marker and its key.
  // A folder left by an interrupted creation of the same id is replaced; a recording that exists,
  // or was finalized, is duplicatePart. Whatever fails after the folder exists is rolled back
  // (cleanupFailed when the rollback itself fails). The key is stored by this instance's key
  // worker; a keyring that has not answered within kKeyWaitAtCreation leaves it pending (the
  // "key-pending" marker) and capture starts all the same: its parts wait, whole, until the key
  // is stored (storePendingRecordingKey).
  void createRecording(const SpoolManifest& manifest);
  static constexpr std::chrono::milliseconds kKeyWaitAtCreation{500};
  // How long a stop waits for a keyring that does not wait for its user (a busy machine, a slow
  // provider) to store the key and let the recording close at once.
  static constexpr std::chrono::milliseconds kKeyWaitAtStop{5'000};

  // Stores the key of a recording whose key is pending, made now, and seals the parts that waited
  // for it, in order, one lock hold each; the marker goes once the key is stored, and a stop that
  // waited for the key closes the manifest once the last part is sealed. A key the keychain holds
  // already under the id (stored by a call that ran past its limit) is taken. keyUnavailable while
  // the keyring does not answer; nothing when no key is pending.
  void storePendingRecordingKey(std::string_view recordingID);
  // Completes the close of a recording stopped while its key was pending, storing the key first;
  // keyUnavailable while the keyring does not answer, nothing for any other recording.
  void completeStopAwaitingKey(std::string_view recordingID);
  // Tries again, on the key worker, every pending key of the recordings created here; returns at
  // once (the future is ready once the try ran). For the keychain's availability observer.
  std::shared_future<void> retryPendingRecordingKeys();
  // A recording started on this machine, paired or not (device and deployment ids both real or
  // both the unpaired placeholders), with its local recording policy.
  void createAdHocRecording(const SpoolManifest& manifest, bool keepAnyLength);
  // A recording tied to a server recording created first; its policy carries a fresh
  // cancellation key.
  void createAssociatedRecording(const SpoolManifest& manifest, bool keepAnyLength);
  // A folder that holds ".p11-begin" and otherwise only the first files of a creation, or a
  // private folder left empty (by a creation stopped before its first file, or a removal before
  // the folder went).
  bool isAbandonedCreation(const std::filesystem::path& recordingFolder);
  // Removes such a folder and its recording key (the key first, the begin marker last);
  // cleanupFailed for any other folder, or one a creation is working on.
  void removeAbandonedCreation(const std::filesystem::path& recordingFolder,
                               std::string_view recordingID);

  // At launch: removes every folder left by an interrupted creation, with its key.
  void removeAbandonedCreations();

  // "local-recording.json", written once beside the manifest.
  void writeLocalRecordingPolicy(const SpoolManifest& manifest, bool keepAnyLength,
                                 const std::optional<std::string>& associatedCancellationKey);
  std::optional<LocalRecordingPolicy> loadLocalRecordingPolicy(std::string_view recordingID);

  SpoolPrivatePartFile reservePart(std::string_view recordingID, SpoolTrack track,
                                   std::int64_t sequence,
                                   const std::optional<SpoolCodec>& codec) override;
  SpoolPart commitPart(const SpoolPrivatePartFile& handle, std::int64_t offsetMilliseconds,
                       std::int64_t durationMilliseconds, const SpoolPartTiming& timing) override;
  // invalidPrivateHandle for a handle this instance did not issue or has committed. Its record
  // goes first, so that a launch never seals what was given up, its reservation last.
  void abandonPart(const SpoolPrivatePartFile& handle) override;
  // Adds the capture gaps the open manifest does not hold yet (recordingClosed once it is closed,
  // invalidManifest for a gap that breaks the rules).
  void storeGaps(std::string_view recordingID, const std::vector<SpoolGap>& gaps) override;

  // Closes the manifest once: start (when it has none), end, gaps and partial tracks, then the
  // "in-progress" marker goes. A gap the manifest holds already is not added again. Closing again
  // with the same end time changes nothing. A recording whose key is still pending, or whose parts
  // that waited for it are not all sealed, keeps the stop's facts on disk and closes with them once
  // the key is stored (storePendingRecordingKey, completeStopAwaitingKey, or the next launch's
  // close): at once when the keyring answers within kKeyWaitAtCreation, or within kKeyWaitAtStop
  // while it does not wait for its user; the stop itself returns by then whatever the keyring does.
  void closeManifest(std::string_view recordingID, const std::string& startedAt,
                     const RecordingStartTimeZone& startTimeZone, const std::string& endedAt,
                     const std::vector<SpoolGap>& gaps, const std::vector<SpoolTrack>& partialTracks);
  // Whether the manifest carries an end time; a leftover "in-progress" marker is then removed.
  bool isManifestClosed(std::string_view recordingID);
  // Stores the server's recording id, once; another id is refused for ever after.
  void setServerRecordingID(std::string_view recordingID, std::string_view serverRecordingID);

  // Records the server's acknowledgements: the list replaces the stored one, and exactly the parts
  // it names are marked accepted (invalidManifest for an unknown part or a duplicate).
  void recordAcceptedParts(std::string_view recordingID,
                           const std::vector<SpoolAcknowledgement>& acknowledgements);
  // Records the confirmed finalization under the server's recording id, with the local digest of
  // the manifest as it was.
  void markManifestFinalized(std::string_view recordingID, std::string_view serverRecordingID,
                             std::string_view finalizedAt);

  // The sidecars of upload coordination beside the manifest. A record naming another recording
  // is invalidManifest; loading an absent file gives none; decoding errors pass through.
  void saveRetentionSidecar(const RecordingRetentionSidecar& sidecar, std::string_view recordingID);
  std::optional<RecordingRetentionSidecar> loadRetentionSidecar(std::string_view recordingID);
  void saveOperationLedger(const RecordingDurableOperationLedger& ledger,
                           std::string_view recordingID);
  // Reads the older single-entry form too, as a ledger of that entry; the file stays as it is.
  std::optional<RecordingDurableOperationLedger> loadOperationLedger(std::string_view recordingID);
  // Replaces the entry of the same operation name, or adds it.
  void upsertOperationLedgerEntry(const RecordingDurableOperationState& entry,
                                  std::string_view recordingID);
  // Drops that operation's entries; an emptied ledger stays as a file without entries.
  void removeOperationLedgerEntry(std::string_view operation, std::string_view recordingID);

  // Finishes the commits whose sealed part reached its final name (manifest first, then the
  // commit's leftover files); leaves the others in place and reports them.
  SpoolCommitRecovery recoverCommitTransactions(const std::filesystem::path& recordingFolder,
                                                const SpoolManifest& manifest);
  // What unfinished parts may have left behind. Changes nothing.
  SpoolAllowedLeftovers recoverReservations(const std::filesystem::path& recordingFolder,
                                            const SpoolManifest& manifest);
  // Proves the folder holds exactly what its manifest says, with private modes and no links, and
  // that every stored part decrypts to its recorded plaintext. Throws the first breach.
  void validateRecordingLayout(const std::filesystem::path& recordingFolder,
                               const SpoolManifest& manifest);
  // One item per root entry that needs attention, in listing order. Rolls interrupted commits
  // forward and otherwise only reads. Throws only when the root cannot be listed.
  std::vector<RecoveryItem> scanForRecovery();

  // Proves that a stored part decrypts to exactly the plaintext its record describes.
  void verifyStoredPart(const std::filesystem::path& partFile, const SpoolPart& record,
                        std::string_view recordingID, const std::optional<SpoolCodec>& manifestCodec);
  // The manifest's record of a part to upload; a part in the legacy envelope is
  // legacyQMF1UploadNotSupported.
  SpoolPart partForUpload(std::string_view recordingID, SpoolTrack track, std::int64_t sequence);
  // Hands the part's plaintext to `consumer` chunk by chunk, each authenticated first. The part is
  // checked and opened under the spool's lock, and streamed after it is released, so a slow
  // consumer (an upload waiting on the network) never holds up the spool; a committed part file
  // never changes. The consumer's own errors pass through unchanged.
  void streamDecryptedPart(std::string_view recordingID, SpoolTrack track, std::int64_t sequence,
                           const PartChunkConsumer& consumer);
  // The same part opened for a pull of its chunks: checked and opened under the lock as above (its
  // key, nonce, metadata and size), with no chunk decrypted yet; read after the lock is released.
  std::unique_ptr<PartEnvelopeReader> openDecryptedPart(std::string_view recordingID, SpoolTrack track,
                                                        std::int64_t sequence);

  // Failed-recording deletion, made crash-safe by a marker at the root written first and marked
  // complete last (EncryptedSpoolDeletion.cpp).
  std::optional<FailedDeletionMarker> loadFailedDeletionMarker(std::string_view recordingID);
  void saveFailedDeletionMarker(const FailedDeletionMarker& marker);
  // Checks that the closed, unfinalized recording may go and writes a confirmed marker; a marker
  // already confirmed or complete is kept as it is.
  void beginFailedRecordingDeletion(std::string_view recordingID, WallDate confirmedAt,
                                    std::string_view evidenceID);
  // Deletes the key and then the folder of a confirmed marker, and marks it complete.
  void completeFailedRecordingDeletion(std::string_view recordingID);
  // Removes an unconfirmed marker of a recording whose server create is still outstanding.
  void withdrawFailedRecordingDeletion(std::string_view recordingID);
  // Completes every confirmed marker; one that fails is left for the next time.
  void resumeFailedRecordingDeletions();

  // The short-recording rule (EncryptedSpoolShortRecordings.cpp). Deletions are stamped `now`.
  bool discardIfShortRecording(std::string_view recordingID, WallDate now);
  void sweepShortRecordings(WallDate now);
  std::optional<ShortRecordingCandidate> shortRecordingCandidate(std::string_view recordingID);
  std::vector<std::string> shortRecordingCandidates();
  void discardShortRecording(std::string_view recordingID, std::string_view serverRecordingID,
                             std::string_view cancellationKey, WallDate now);
  // Binds a recording made before pairing to the device and deployment, once.
  SpoolManifest bindUnpairedRecording(std::string_view recordingID, std::string_view deviceID,
                                      std::string_view deploymentID, WallDate now);

  // Retained backups (EncryptedSpoolBackupCleanup.cpp). A source in use by a re-upload cannot be
  // prepared for cleanup; a preparation proves first that the manifest on disk is the one the
  // server finalized.
  void beginRetainedSourceUse(std::string_view recordingID);
  void endRetainedSourceUse(std::string_view recordingID);
  void prepareAutomaticCleanup(std::string_view recordingID, const RetentionStatusObservation& status,
                               WallDate now);
  void prepareExplicitDeletion(std::string_view recordingID, WallDate confirmedAt,
                               std::string_view evidenceID, WallDate now);
  // Removes the backup of a prepared cleanup and leaves only its receipt.
  void removeRetainedBackup(std::string_view recordingID, WallDate removedAt);
  // Completes every prepared cleanup; one that fails stays pending.
  void completeDueCleanups(WallDate now);

  // For every closed recording: rolls interrupted commits forward, seals a commit stopped while
  // sealing its part, and removes what parts that never reached the manifest left behind — their
  // private plaintext above all (EncryptedSpoolLeftovers.cpp). Answers the recordings whose audio
  // went so, each with what the scan said of the leftovers while they were there
  // (stalePrivateSource for a plaintext no commit began, else staleTransaction).
  std::map<std::string, RecoveryReason, std::less<>> finishInterruptedParts();

  // At launch, after the recovery of interrupted parts' commits: closes every recording a crash
  // left open (still marked in progress), created before `launchedAt` and captured by no one in
  // this process. Each leftover part is sealed as the next part of its track, where its commit
  // record placed it or else with the whole fragments `reader` finds in it, read before the lock
  // is taken; each loss becomes a "recovery" gap at its place, and a leftover that keeps nothing
  // costs only its own audio. Every captured track is marked partial. A close that stopped before the marker went loses the
  // marker. One entry per open recording met; one that could not be closed says why and stays
  // open (EncryptedSpoolInterruptedClose.cpp).
  std::vector<InterruptedRecordingClose> closeInterruptedRecordings(SpoolLeftoverAudioReading& reader,
                                                                    WallDate launchedAt);

  // Associated-create records at the root (EncryptedSpoolAssociatedCreates.cpp).
  void beginAssociatedCreate(std::string_view recordingID, std::string_view idempotencyKey);
  void advanceAssociatedCreate(const SpoolManifest& manifest, std::string_view idempotencyKey,
                               AssociatedCreateRecovery::State state);
  void removeServerCreatedAssociatedCreate(std::string_view recordingID,
                                           std::string_view idempotencyKey);
  void removeLateCreatedAssociatedCreate(std::string_view recordingID,
                                         std::string_view idempotencyKey);
  std::optional<LateAssociatedCreateRecovery> lateAssociatedCreateRecoveries();
  bool hasUnresolvedAssociatedCreate();
  void saveAssociatedCreateRecovery(const AssociatedCreateRecovery& record,
                                    const std::filesystem::path& destination);

 protected:
  // The keychain calls of one operation, made outside the lock: each recording key read once (a
  // key that could not be read is kept as none, and whether the keyring answered at all) and each
  // deleted once.
  struct OperationKeys {
    std::map<std::string, std::optional<crypto::SecureBytes>, std::less<>> loaded;
    std::set<std::string, std::less<>> unanswered;
    std::set<std::string, std::less<>> deleted;
  };
  // Thrown under the lock where an operation needs a key it was not given, or must delete one;
  // withRecordingKeys catches it outside the lock, makes the call and runs the operation again,
  // which then finds the key (or none) at hand. Every step before the call is one that can be
  // repeated. Not a std::exception, so that no handler on the way takes it for a failure.
  struct KeychainCallNeeded {
    enum class Kind { load, remove };
    Kind kind;
    std::string recordingID;
  };

  // Held for the whole of every operation. Every *Locked helper takes it as its first argument,
  // so a helper cannot be reached without the lock held. The operation's file primitives reach
  // everything from the root's descriptor (SpoolRootScope). No keychain call is made while it is
  // held: a keyring that waits for its user would hold up every spool operation of the process.
  class [[nodiscard]] OperationLock {
   public:
    explicit OperationLock(const EncryptedSpool& spool, OperationKeys* keys = nullptr)
        : lock_(acquire(*spool.shared_)), scope_(spool.root_), keys_(keys) {}
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;
    // The operation's keys; none where it runs without withRecordingKeys.
    OperationKeys* keys() const { return keys_; }

   private:
    // Counted while it waits, so that long work which takes the lock again and again can let it in.
    static std::unique_lock<std::mutex> acquire(SpoolRootState& state) {
      state.lockWaiters.fetch_add(1);
      std::unique_lock lock(state.mutex);
      state.lockWaiters.fetch_sub(1);
      return lock;
    }

    std::unique_lock<std::mutex> lock_;
    SpoolRootScope scope_;
    OperationKeys* keys_;
  };
  OperationLock lock() const { return OperationLock(*this); }

  // Runs `operation(guard)` under the lock, making each keychain call it asks for outside it.
  template <class Operation>
  auto withRecordingKeys(Operation&& operation) {
    OperationKeys keys;
    for (;;) {
      std::optional<KeychainCallNeeded> needed;
      try {
        const OperationLock guard(*this, &keys);
        return operation(guard);
      } catch (const KeychainCallNeeded& call) {
        needed = call;
      }
      callKeychain(keys, *needed);
    }
  }
  // The call asked for, outside the lock. A key that cannot be read is remembered as none; a
  // deletion that fails is thrown (missingKey, or keyUnavailable).
  void callKeychain(OperationKeys& keys, const KeychainCallNeeded& call);

  // The root's entries, read under the lock; none while there is no root. unsafeLayout for a root
  // that is not the spool's private folder.
  std::vector<std::string> rootEntryNames() const;
  void ensureRootDirectoryLocked(const OperationLock& guard);
  void ensureDirectoryLocked(const OperationLock& guard, const std::filesystem::path& directory);
  // The common opening of one recording: a valid identifier (invalidIdentifier), a private root
  // and a real folder for the recording (unsafeLayout). Returns the recording's folder.
  std::filesystem::path openRecordingDirectoryLocked(const OperationLock& guard,
                                                     std::string_view recordingID) const;

  SpoolCapacityStatus capacityStatusLocked(const OperationLock& guard, std::int64_t additionalBytes,
                                           bool forCommit);
  // With a policy, it is written before ".p11-begin" goes, inside the creation's rollback.
  void createRecordingWithPolicy(const SpoolManifest& manifest,
                                 const std::optional<LocalRecordingPolicy>& policy);
  bool isAbandonedCreationLocked(const OperationLock& guard,
                                 const std::filesystem::path& recordingFolder);
  // The files and the folder of an abandoned creation whose key is gone already.
  void removeAbandonedFilesLocked(const OperationLock& guard,
                                  const std::filesystem::path& recordingFolder);
  void writeLocalRecordingPolicyLocked(const OperationLock& guard, const SpoolManifest& manifest,
                                       bool keepAnyLength,
                                       const std::optional<std::string>& associatedCancellationKey);
  std::optional<LocalRecordingPolicy> loadLocalRecordingPolicyLocked(const OperationLock& guard,
                                                                     std::string_view recordingID);
  void saveRetentionSidecarLocked(const OperationLock& guard,
                                  const RecordingRetentionSidecar& sidecar,
                                  std::string_view recordingID);
  std::optional<RecordingRetentionSidecar> loadRetentionSidecarLocked(const OperationLock& guard,
                                                                      std::string_view recordingID);
  void saveOperationLedgerLocked(const OperationLock& guard,
                                 const RecordingDurableOperationLedger& ledger,
                                 std::string_view recordingID);
  std::optional<RecordingDurableOperationLedger> loadOperationLedgerLocked(
      const OperationLock& guard, std::string_view recordingID);
  SpoolCommitRecovery recoverCommitTransactionsLocked(const OperationLock& guard,
                                                      const std::filesystem::path& recordingFolder,
                                                      const SpoolManifest& manifest);
  SpoolAllowedLeftovers recoverReservationsLocked(const OperationLock& guard,
                                                  const std::filesystem::path& recordingFolder,
                                                  const SpoolManifest& manifest);
  void validateRecordingLayoutLocked(const OperationLock& guard,
                                     const std::filesystem::path& recordingFolder,
                                     const SpoolManifest& manifest);
  // The scan's item for one root entry, none when it needs no attention (or went meanwhile).
  std::optional<RecoveryItem> classifyRootEntryLocked(const OperationLock& guard,
                                                      const std::string& name);
  // The scan's item for the recording folder root/<id>; none while a deletion marker reports it.
  std::optional<RecoveryItem> classifyRecordingFolderLocked(const OperationLock& guard,
                                                            const std::string& id);
  void verifyStoredPartLocked(const OperationLock& guard, const std::filesystem::path& partFile,
                              const SpoolPart& record, std::string_view recordingID,
                              const std::optional<SpoolCodec>& manifestCodec);
  // The recording's folder and manifest, and the part record asked for (invalidManifest if none).
  std::filesystem::path recordingPartLocked(const OperationLock& guard,
                                            std::string_view recordingID, SpoolTrack track,
                                            std::int64_t sequence, SpoolManifest& manifest,
                                            SpoolPart& part);

  // The recording's key as its operation read it outside the lock (KeychainCallNeeded until it
  // has), or for a commit the one it holds while the recording is captured. A key that could not
  // be read is missingKey, or keyUnavailable when the keyring did not answer.
  const crypto::SecureBytes& recordingKeyLocked(const OperationLock& guard,
                                                std::string_view recordingID) const;
  // The key is deleted (a missing one counts as deleted) outside the lock, through
  // KeychainCallNeeded, and forgotten.
  void deleteRecordingKeyLocked(const OperationLock& guard, std::string_view recordingID);

  std::optional<FailedDeletionMarker> loadFailedDeletionMarkerLocked(const OperationLock& guard,
                                                                     std::string_view recordingID);
  void saveFailedDeletionMarkerLocked(const OperationLock& guard,
                                      const FailedDeletionMarker& marker);
  void beginFailedRecordingDeletionLocked(const OperationLock& guard, std::string_view recordingID,
                                          WallDate confirmedAt, std::string_view evidenceID);
  void completeFailedRecordingDeletionLocked(const OperationLock& guard,
                                             std::string_view recordingID);
  bool discardIfShortRecordingLocked(const OperationLock& guard, std::string_view recordingID,
                                     WallDate now);
  std::optional<ShortRecordingCandidate> shortRecordingCandidateLocked(
      const OperationLock& guard, std::string_view recordingID);
  void discardShortRecordingLocked(const OperationLock& guard, std::string_view recordingID,
                                   std::string_view serverRecordingID,
                                   std::string_view cancellationKey, WallDate now);
  SpoolManifest bindUnpairedRecordingLocked(const OperationLock& guard,
                                            std::string_view recordingID,
                                            std::string_view deviceID,
                                            std::string_view deploymentID, WallDate now);
  struct ProvenBackup {
    RecordingRetentionSidecar sidecar;
    RecordingRetentionSidecar::Retention::Receipt receipt;
  };
  // The sidecar of a backup proved to be what the server finalized, and the receipt it keeps.
  ProvenBackup proveBackupLocked(const OperationLock& guard, std::string_view recordingID);
  // The parts, side files and folders of a retained backup, before its key goes.
  void removeBackupFilesLocked(const OperationLock& guard, const std::filesystem::path& folder,
                               const RecordingRetentionSidecar& sidecar,
                               std::string_view recordingID);
  void removeRetainedBackupLocked(const OperationLock& guard, std::string_view recordingID,
                                  WallDate removedAt);
  std::optional<RecoveryReason> finishInterruptedPartsLocked(
      const OperationLock& guard, const std::filesystem::path& recordingFolder,
      std::string_view recordingID);
  // Stores the key a crash left pending in an open recording; what the close reports when the
  // keyring did not answer, none otherwise.
  std::optional<InterruptedRecordingClose> storeCrashedRecordingKey(const std::string& name);
  // Reads the leftovers of a recording a crash left open, without the lock; what cannot be read
  // now is read under the lock later.
  SpoolLeftoverReadAheads readLeftoversAhead(const std::string& recordingID, SpoolLeftoverAudioReading& reader);
  std::optional<InterruptedRecordingClose> closeInterruptedRecordingLocked(
      const OperationLock& guard, const std::filesystem::path& folder,
      const std::string& recordingID, SpoolLeftoverAudioReading& reader, WallDate launchedAt,
      const SpoolLeftoverReadAheads& ahead);
  // A commit whose key is at hand: everything that can refuse the part is checked before the
  // first write; the reservation stays until the sealed file is published.
  // With `awaitingKey`, a part of a recording whose key is still pending is checked as any other,
  // its transaction recorded, and returned as it will be listed without being sealed:
  // `*awaitingKey` says so.
  SpoolPart commitIssuedPartLocked(const OperationLock& guard, const SpoolPrivatePartFile& handle,
                                   std::int64_t offsetMilliseconds,
                                   std::int64_t durationMilliseconds, const SpoolPartTiming& timing,
                                   bool* awaitingKey = nullptr);
  // The parts of the recording that wait for its key, sealed in order now that it is at hand, one
  // lock hold each; the stop that waited for them closes the manifest after the last.
  void sealPartsAwaitingKey(const std::string& recordingID);
  void closeManifestLocked(const OperationLock& guard, std::string_view recordingID, const std::string& startedAt,
                           const RecordingStartTimeZone& startTimeZone, const std::string& endedAt,
                           const std::vector<SpoolGap>& gaps, const std::vector<SpoolTrack>& partialTracks);
  // The stop's facts of a recording whose close waits for its key: kept, read back, and closed with.
  void keepStopAwaitingKeyLocked(const OperationLock& guard, const std::filesystem::path& folder,
                                 const SpoolManifest& stopped);
  std::optional<SpoolManifest> stopAwaitingKeyLocked(const OperationLock& guard,
                                                     const std::filesystem::path& folder) const;
  void completeStopAwaitingKeyLocked(const OperationLock& guard, std::string_view recordingID);
  static void applyStopFacts(SpoolManifest& manifest, const std::string& startedAt,
                             const RecordingStartTimeZone& startTimeZone, const std::string& endedAt,
                             const std::vector<SpoolGap>& gaps, const std::vector<SpoolTrack>& partialTracks);
  // How many parts of the track before `sequence` wait for the recording's key.
  std::int64_t partsAwaitingKeyLocked(const OperationLock& guard, std::string_view recordingID,
                                      SpoolTrack track, std::int64_t sequence) const;
  // The key worker, started on first use.
  SpoolKeyWorker& keyWorker();
  // Commits, in order, the earlier parts of the handle's track whose own commit failed.
  void finishFailedCommitsLocked(const OperationLock& guard, const SpoolPrivatePartFile& handle);
  // Commits, in order of track and sequence, the issued parts `which` picks among those whose
  // commit failed or waits for the key; the first that fails again ends it with its error.
  void commitKeptPartsLocked(const OperationLock& guard,
                             const std::function<bool(const SpoolRootState::IssuedPart&)>& which);
  // The transaction an earlier, failed attempt of this handle's commit left, if any.
  std::optional<SpoolTransaction> earlierAttemptLocked(const OperationLock& guard,
                                                       const std::filesystem::path& folder,
                                                       const SpoolPrivatePartFile& handle);
  // Appends the sealed part to the manifest and removes the commit's plaintext and records.
  SpoolPart listCommittedPartLocked(const OperationLock& guard,
                                    const std::filesystem::path& folder,
                                    const SpoolPrivatePartFile& handle, const SpoolPart& part);
  bool hasOpenRecordingKey(std::string_view recordingID) const;
  // Whether the recording was created here and its key is not stored yet.
  bool isKeyPending(std::string_view recordingID) const;
  // The recording's capture ended or the recording went: its key leaves memory.
  void forgetOpenRecordingKeyLocked(const OperationLock& guard, std::string_view recordingID);
  // Whether a part of the recording is reserved through any instance and not yet committed.
  bool hasIssuedPartLocked(const OperationLock& guard, std::string_view recordingID) const;

  RecordingKeyStore& keys() const { return *keys_; }
  SpoolFaultInjecting* fault() const { return fault_.get(); }
  SpoolRandomness& random() const { return *random_; }
  SpoolCapacityProviding& capacity() const { return *capacity_; }
  SpoolPartRemuxing* remuxing() const { return remuxingAhead_ != nullptr ? remuxingAhead_ : remuxing_.get(); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<RecordingKeyStore> keys_;
  std::shared_ptr<SpoolRandomness> random_;
  std::shared_ptr<SpoolCapacityProviding> capacity_;
  std::shared_ptr<SpoolFaultInjecting> fault_;
  SpoolPolicy policy_;
  std::shared_ptr<SpoolRootState> shared_;
  std::shared_ptr<SpoolPartRemuxing> remuxing_;
  // While a launch close holds the lock: the remuxes it made before taking it, in front of
  // remuxing_.
  SpoolPartRemuxing* remuxingAhead_ = nullptr;
  std::once_flag keyWorkerStarted_;
  // Last: its job in hand ends before anything it uses goes.
  std::unique_ptr<SpoolKeyWorker> keyWorker_;
};

}  // namespace lw
