// Closing the recordings a crash left open. A power cut, a kill or a logout ends capture without
// its close: the manifest keeps no end and the part being encoded stays as plaintext under its
// reservation. At launch each such recording is closed here, so that it takes the road of every
// closed recording (shown, uploaded, finalized, retained) instead of staying open work for ever.
//
// Each leftover is recovered on its own: a part whose commit recorded its place is sealed there
// as recorded, or else keeps its whole fragments where the file's own decode times put them; what
// is lost becomes a "recovery" gap at its place, and a leftover that keeps nothing costs only its
// own audio (the next one takes its sequence).
//
// Every step is crash-safe: a leftover is sealed through the commit (its reservation stays until
// the sealed file is published, and the roll-forward finishes a commit stopped after that), a
// leftover moves to another sequence under records written first, a gap is stored before the
// leftover that proves it goes, and the close is one manifest write. Killed anywhere, the next
// launch finds either the recording still open with fewer leftovers, or closed.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/Crypto.h"
#include "core/Text.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolRecordFiles.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
// The capture gap reason for audio that a recovery could not bring back.
constexpr std::string_view kRecoveryGapReason = "recovery";
// Capture cuts a track's parts at 30 seconds, so a leftover never held more.
constexpr std::uint64_t kLongestPartNanoseconds = 30 * kNanosecondsPerSecond;

// Where a leftover goes on the timeline, and how it is committed.
struct Placement {
  std::int64_t offsetMilliseconds = 0;
  std::int64_t durationMilliseconds = 0;
  SpoolPartTiming timing;
  std::optional<SpoolCodec> codec;
  // What of a leftover decoded, from its start; none for a part whose commit was recorded.
  std::optional<std::uint64_t> decodedNanoseconds;
};

std::uint64_t framesToNanoseconds(std::int64_t frames, std::int64_t rate) {
  return static_cast<std::uint64_t>(frames) * kNanosecondsPerSecond / static_cast<std::uint64_t>(rate);
}

std::int64_t partsOfTrack(const SpoolManifest& manifest, SpoolTrack track) {
  return std::count_if(manifest.parts.begin(), manifest.parts.end(),
                       [&](const SpoolPart& part) { return part.track == track; });
}

std::optional<SpoolPart> lastPartOfTrack(const SpoolManifest& manifest, SpoolTrack track) {
  std::optional<SpoolPart> last;
  for (const SpoolPart& part : manifest.parts) {
    if (part.track == track && (!last || part.sequence > last->sequence)) last = part;
  }
  return last;
}

// Where a part ends on the timeline: its timing when capture could tell, else its offset and
// duration.
std::uint64_t endNanoseconds(const SpoolPart& part) {
  if (const auto* available = std::get_if<SpoolPartTiming::Available>(&part.timing.value)) {
    return available->endOffsetNanoseconds;
  }
  return static_cast<std::uint64_t>(part.offsetMilliseconds + part.durationMilliseconds) *
         kNanosecondsPerMillisecond;
}

std::uint64_t mediaEndNanoseconds(const SpoolManifest& manifest) {
  std::uint64_t end = 0;
  for (const SpoolPart& part : manifest.parts) end = std::max(end, endNanoseconds(part));
  for (const SpoolGap& gap : manifest.gaps) {
    if (gap.startOffsetNanoseconds && gap.durationNanoseconds) {
      end = std::max(end, *gap.startOffsetNanoseconds + *gap.durationNanoseconds);
    }
  }
  return end;
}

// Where what the track keeps on disk ends: its last part, or a gap stored after it.
std::uint64_t keptEndNanoseconds(const SpoolManifest& manifest, SpoolTrack track) {
  std::uint64_t end = 0;
  for (const SpoolPart& part : manifest.parts) {
    if (part.track == track) end = std::max(end, endNanoseconds(part));
  }
  for (const SpoolGap& gap : manifest.gaps) {
    if (gap.track == track && gap.startOffsetNanoseconds && gap.durationNanoseconds) {
      end = std::max(end, *gap.startOffsetNanoseconds + *gap.durationNanoseconds);
    }
  }
  return end;
}

// A leftover's whole fragments, placed from `start` on the timeline (where the file's own decode
// times put them), in the format its stream declares; on the clock of `timed` when it has one.
// A reservation takes only a codec of twice its sample rate in bits per second, so the leftover
// was encoded at that, whatever the recording's codec says (the file itself names no bit rate of
// its own). None when no part may hold that format.
std::optional<Placement> placeDecoded(const std::optional<SpoolPartTiming>& timed, std::uint64_t start,
                                      const SpoolLeftoverAudio& audio, const std::optional<SpoolCodec>& recordingCodec) {
  const SpoolCodec codec{"m4a", "aac-lc", audio.sampleRate, audio.channels, 2 * audio.sampleRate};
  if (codec != recordingCodec && !isAcceptedPartCodec(codec)) return std::nullopt;
  const std::uint64_t duration = framesToNanoseconds(audio.pcmFrameCount, audio.sampleRate);
  Placement placement;
  if (timed && timed->isAvailable()) {
    const auto& clock = std::get<SpoolPartTiming::Available>(timed->value);
    placement.timing = SpoolPartTiming{
        SpoolPartTiming::Available{clock.clockEpoch, start, start + duration, audio.pcmFrameCount}};
  } else {
    placement.timing = SpoolPartTiming{SpoolPartTiming::Unavailable{audio.pcmFrameCount}};
  }
  placement.offsetMilliseconds = static_cast<std::int64_t>(start / kNanosecondsPerMillisecond);
  placement.durationMilliseconds = static_cast<std::int64_t>(duration / kNanosecondsPerMillisecond);
  placement.codec = codec;
  placement.decodedNanoseconds = duration;
  return placement;
}

bool holdsAudio(const fs::path& plaintext) {
  struct stat status {};
  return ::lstat(plaintext.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

// When a file was last written, by the file system's clock.
std::optional<WallDate> lastWritten(const fs::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
  return WallDate(std::chrono::nanoseconds(nanosecondsOf(status.st_mtim)));
}

SpoolGap recoveryGap(SpoolTrack track, std::uint64_t from, std::uint64_t duration) {
  SpoolGap gap;
  gap.track = track;
  gap.startOffsetMilliseconds = static_cast<std::int64_t>(from / kNanosecondsPerMillisecond);
  gap.durationMilliseconds = static_cast<std::int64_t>(duration / kNanosecondsPerMillisecond);
  gap.startOffsetNanoseconds = from;
  gap.durationNanoseconds = duration;
  gap.reason = std::string(kRecoveryGapReason);
  return gap;
}

// The lost stretch [from, to) as a gap; none when it is shorter than a millisecond, which no
// seam between parts a capture wrote reaches.
std::optional<SpoolGap> lostBetween(SpoolTrack track, std::uint64_t from, std::uint64_t to) {
  if (to < from + kNanosecondsPerMillisecond) return std::nullopt;
  return recoveryGap(track, from, to - from);
}

// The part a commit record describes: where it starts and ends on the timeline.
std::uint64_t startNanoseconds(const SpoolPart& part) {
  if (const auto* available = std::get_if<SpoolPartTiming::Available>(&part.timing.value)) {
    return available->startOffsetNanoseconds;
  }
  return static_cast<std::uint64_t>(part.offsetMilliseconds) * kNanosecondsPerMillisecond;
}

// Where a leftover's last write lies on the timeline: as far past the part's start as the write
// came after the part's reservation, which capture makes as the part opens. Both are the file
// system's times, measured against each other, so the recording's start (kept in whole seconds)
// plays no part. Never more than a part past its start.
std::optional<std::uint64_t> lastWriteOnTimeline(std::uint64_t partStart, std::optional<WallDate> reserved,
                                                 std::optional<WallDate> written) {
  if (!reserved || !written || *written <= *reserved) return std::nullopt;
  const auto since = static_cast<std::uint64_t>((*written - *reserved).count());
  return partStart + std::min(since, kLongestPartNanoseconds);
}

// A part sealed before the crash that the manifest could not take (its key proven gone, so
// nothing proves the sealed file): its audio is lost from where the track's kept audio ends to
// where the part ends.
std::optional<SpoolGap> unlistedPartGap(const std::vector<std::pair<fs::path, SpoolTransaction>>& recorded,
                                        SpoolTrack track, std::int64_t sequence, std::uint64_t keptEnd) {
  const auto commit = std::find_if(recorded.begin(), recorded.end(), [&](const auto& entry) {
    return entry.second.track == track && entry.second.sequence == sequence;
  });
  if (commit == recorded.end()) return std::nullopt;
  const std::uint64_t end = std::max(endNanoseconds(commit->second.part), keptEnd + kNanosecondsPerMillisecond);
  std::uint64_t duration = end - keptEnd;
  duration -= duration % kNanosecondsPerMillisecond;
  return recoveryGap(track, keptEnd, duration);
}

// Removes a leftover of which nothing is kept, plaintext first: a stop in between leaves records
// of a plaintext that is gone, which the next close drops.
void removeLeftover(const fs::path& folder, const SpoolPrivateReservation& reservation) {
  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  removeRegularFile(folder / spool_layout::kPrivateFolder / reservation.plaintextName, SpoolPresence::optional);
  syncFolder(folder / spool_layout::kPrivateFolder);
  removeRegularFile(transactions / spool_layout::transactionFileName(reservation.track, reservation.sequence),
                    SpoolPresence::optional);
  removeRegularFile(transactions / spool_layout::reservationFileName(reservation.track, reservation.sequence),
                    SpoolPresence::optional);
  syncFolder(transactions);
}

// Gives a leftover the track's next sequence, where one before it kept nothing: a track's parts
// run 0, 1, 2, … in the manifest. Its records are written under the new sequence first, then the
// plaintext moves, then the old records go: stopped anywhere, the next close finds the leftover
// under one of the two sequences whole, and records of a plaintext that is gone under the other.
void moveLeftover(const fs::path& folder, const SpoolPrivateReservation& reservation,
                  const std::optional<SpoolTransaction>& record, std::int64_t sequence, const Uuid& token,
                  SpoolFaultInjecting* fault) {
  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  const fs::path privateFolder = folder / spool_layout::kPrivateFolder;
  const std::string name = spool_layout::plaintextFileName(reservation.track, sequence, token);
  // A record under the new sequence without its reservation is an earlier move's that stopped.
  removeRegularFile(transactions / spool_layout::transactionFileName(reservation.track, sequence),
                    SpoolPresence::optional);
  if (record) {
    SpoolTransaction moved = *record;
    moved.sequence = sequence;
    moved.part.sequence = sequence;
    moved.plaintextName = name;
    writeSpoolTransaction(transactions, moved, fault);
  }
  const fs::path oldReservation = transactions / spool_layout::reservationFileName(reservation.track, reservation.sequence);
  const fs::path newReservation = transactions / spool_layout::reservationFileName(reservation.track, sequence);
  writePrivateReservation(transactions, {reservation.recordingID, reservation.track, sequence, name}, fault);
  // The reservation's time says when the part opened: the lost tail is measured from it.
  struct stat status {};
  if (::lstat(oldReservation.c_str(), &status) == 0) {
    const timespec times[2] = {status.st_atim, status.st_mtim};
    (void)::utimensat(AT_FDCWD, newReservation.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  commitFile(privateFolder / reservation.plaintextName, privateFolder / name, privateFolder, SpoolReplace::never,
             fault);
  removeRegularFile(transactions / spool_layout::transactionFileName(reservation.track, reservation.sequence),
                    SpoolPresence::optional);
  removeRegularFile(oldReservation, SpoolPresence::optional);
  syncFolder(transactions);
}

// A marker back after a power loss would reopen the closed recording.
void removeInProgressMarker(const fs::path& folder) {
  removeRegularFile(folder / spool_layout::kInProgressMarker, SpoolPresence::optional);
  syncFolder(folder);
}

// Commit refusals that a later try may not meet again (space, a keyring that did not answer): the
// recording then stays open, leftovers and all, rather than lose them to a gap. A key the keyring
// answered it does not hold is gone for good: its leftovers can never be sealed.
bool isPassing(SpoolError::Case code) {
  return code == SpoolError::Case::quotaExceeded || code == SpoolError::Case::capacityUnavailable ||
         code == SpoolError::Case::keyUnavailable;
}

// The frames a leftover's seal takes: its whole fragments', and for a part whose commit recorded
// it no more than the record says (a finished part's last packet may read as whole from a later
// fragment on).
std::int64_t keptFrames(const SpoolLeftoverAudio& audio, const std::optional<SpoolTransaction>& record) {
  if (!record) return audio.pcmFrameCount;
  return std::min(audio.pcmFrameCount, record->part.timing.pcmFrameCount() - audio.leadingFrames);
}

std::string digestOf(std::span<const std::uint8_t> bytes) { return text::hexString(crypto::sha256(bytes)); }

// The remuxes a close made before it took the lock, in front of the spool's own: a seal of the
// same bytes to the same length takes the one made then.
class RemuxingAhead final : public SpoolPartRemuxing {
 public:
  RemuxingAhead(SpoolPartRemuxing& inner, const SpoolLeftoverReadAheads& ahead)
      : inner_(inner), ahead_(ahead) {}
  std::optional<std::vector<std::uint8_t>> remuxPart(std::span<const std::uint8_t> written,
                                                     std::int64_t pcmFrameCount) override {
    if (const auto found = ahead_.find(digestOf(written)); found != ahead_.end()) {
      if (const auto remuxed = found->second.remuxed.find(pcmFrameCount); remuxed != found->second.remuxed.end()) {
        return remuxed->second;
      }
    }
    return inner_.remuxPart(written, pcmFrameCount);
  }

 private:
  SpoolPartRemuxing& inner_;
  const SpoolLeftoverReadAheads& ahead_;
};

}  // namespace

SpoolLeftoverReadAheads EncryptedSpool::readLeftoversAhead(const std::string& recordingID,
                                                                      SpoolLeftoverAudioReading& reader) {
  SpoolLeftoverReadAheads ahead;
  const fs::path folder = root() / recordingID;
  try {
    {
      // Only a recording no capture of this process writes into, as the close itself checks.
      const auto guard = lock();
      if (!isValidSpoolIdentifier(recordingID) || hasIssuedPartLocked(guard, recordingID) ||
          shared_->openRecordingKeys.contains(recordingID) ||
          !pathEntryExists(folder / spool_layout::kInProgressMarker)) {
        return ahead;
      }
    }
    const fs::path transactions = folder / spool_layout::kTransactionsFolder;
    const fs::path privateFolder = folder / spool_layout::kPrivateFolder;
    if (!pathHasFileType(privateFolder, SpoolFileType::directory)) return ahead;
    std::vector<std::pair<fs::path, SpoolTransaction>> recorded;
    if (pathEntryExists(transactions)) recorded = loadCommitTransactions(transactions, recordingID);
    for (const std::string& name : listFolderEntries(privateFolder)) {
      const fs::path plaintext = privateFolder / name;
      if (!holdsAudio(plaintext)) continue;
      std::optional<SpoolFileContents> read;
      try {
        read = readBoundedRegularFile(plaintext, spool_layout::kPlaintextPartReadLimit);
      } catch (const std::exception&) {
        continue;  // the close meets it under the lock, and says what it is
      }
      const SpoolFileContents& contents = *read;
      std::optional<SpoolTransaction> record;
      for (const auto& [file, transaction] : recorded) {
        if (transaction.plaintextName == name) record = transaction;
      }
      SpoolLeftoverReadAhead& found = ahead[digestOf(contents.bytes)];
      // As the close goes: sealed as recorded, else read for its whole fragments.
      if (record && remuxing_) {
        const std::int64_t frames = record->part.timing.pcmFrameCount();
        auto remuxed = remuxing_->remuxPart(contents.bytes, frames);
        const bool sealsAsRecorded = remuxed.has_value();
        found.remuxed.insert_or_assign(frames, std::move(remuxed));
        if (sealsAsRecorded) continue;
      }
      const FileDescriptor file = openSpoolFile(plaintext, O_RDONLY);
      found.audio = reader.readLeftover(file.get());
      found.audioRead = true;
      if (found.audio && remuxing_) {
        const std::int64_t frames = keptFrames(*found.audio, record);
        if (frames > 0) found.remuxed.insert_or_assign(frames, remuxing_->remuxPart(contents.bytes, frames));
      }
    }
  } catch (const std::exception&) {
    // What was not read now is read under the lock.
  }
  return ahead;
}

std::vector<InterruptedRecordingClose> EncryptedSpool::closeInterruptedRecordings(
    SpoolLeftoverAudioReading& reader, WallDate launchedAt) {
  std::vector<InterruptedRecordingClose> closed;
  // One recording at a time: its key is read between them, never under the lock.
  for (const auto& name : rootEntryNames()) {
    if (const auto waiting = storeCrashedRecordingKey(name)) {
      closed.push_back(std::move(*waiting));
      continue;
    }
    // Its leftovers are read and decoded before the lock is taken: capture's calls wait for file
    // work only.
    const SpoolLeftoverReadAheads ahead = readLeftoversAhead(name, reader);
    withRecordingKeys([&](const OperationLock& guard) {
      const fs::path folder = root() / name;
      // Only a recording still marked in progress is open: a closed one, a retained backup's
      // receipt or anything else in the root is none of this close's business, nor the log's.
      if (!isValidSpoolIdentifier(name) || !pathHasFileType(folder, SpoolFileType::directory) ||
          !pathEntryExists(folder / spool_layout::kInProgressMarker) ||
          pathEntryExists(folder / spool_layout::kBeginMarker) ||
          pathEntryExists(root() / spool_layout::failedDeletionMarkerName(name))) {
        return;
      }
      // The remuxes made ahead stand in front of the spool's own for this close only.
      std::optional<RemuxingAhead> remuxingAhead;
      if (remuxing_) remuxingAhead.emplace(*remuxing_, ahead);
      struct Restore {
        SpoolPartRemuxing*& slot;
        ~Restore() { slot = nullptr; }
      } restore{remuxingAhead_};
      remuxingAhead_ = remuxingAhead ? &*remuxingAhead : nullptr;
      try {
        if (auto done = closeInterruptedRecordingLocked(guard, folder, name, reader, launchedAt, ahead)) {
          closed.push_back(std::move(*done));
        }
      } catch (const SpoolError& error) {
        closed.push_back({name, {}, {}, std::string(toString(error.errorCase()))});
      } catch (const std::exception&) {
        closed.push_back({name, {}, {}, std::string("file_system_error")});
      }
    });
  }
  return closed;
}

std::optional<InterruptedRecordingClose> EncryptedSpool::closeInterruptedRecordingLocked(
    const OperationLock& guard, const fs::path& folder, const std::string& recordingID,
    SpoolLeftoverAudioReading& reader, WallDate launchedAt, const SpoolLeftoverReadAheads& ahead) {
  requireSafeDirectory(folder);
  const SpoolManifest stored = readManifest(folder);
  if (stored.clientRecordingID == recordingID && stored.endedAt) {
    // A close (this one or capture's) stopped between its manifest and the marker's removal.
    removeRegularFile(folder / spool_layout::kStopAwaitingKey, SpoolPresence::optional);
    removeInProgressMarker(folder);
    return std::nullopt;
  }
  // A recording this process created, or one whose capture runs here, is not a crash's.
  const std::optional<WallDate> created = text::parseRfc3339(stored.createdAt);
  if (stored.clientRecordingID != recordingID || stored.endedAt || !created ||
      *created >= std::chrono::floor<std::chrono::seconds>(launchedAt) ||
      hasIssuedPartLocked(guard, recordingID) || shared_->openRecordingKeys.contains(recordingID)) {
    return std::nullopt;
  }
  // The key stays at hand only for this close.
  struct KeyRelease {
    EncryptedSpool& spool;
    const OperationLock& guard;
    const std::string& id;
    ~KeyRelease() { spool.forgetOpenRecordingKeyLocked(guard, id); }
  } release{*this, guard, recordingID};

  InterruptedRecordingClose report{recordingID, {}, {}, std::nullopt};
  recoverCommitTransactionsLocked(guard, folder, stored);

  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  const fs::path privateFolder = folder / spool_layout::kPrivateFolder;
  std::vector<SpoolGap> gaps;
  // Each gap goes into the manifest as it is found, before the leftover that proves it is sealed
  // or removed; found again by a close that runs after a stop, it is not stored twice.
  const auto addGap = [&](std::optional<SpoolGap> gap) {
    if (!gap) return;
    SpoolManifest manifest = readManifest(folder);
    if (std::find(manifest.gaps.begin(), manifest.gaps.end(), *gap) == manifest.gaps.end()) {
      manifest.gaps.push_back(*gap);
      writeManifest(manifest, folder, fault());
      shared_->manifests.forget(folder);
    }
    if (std::find(gaps.begin(), gaps.end(), *gap) == gaps.end()) gaps.push_back(std::move(*gap));
  };
  // A gap stored for audio that then could not be kept after all makes way for one of the whole.
  const auto dropGap = [&](const std::optional<SpoolGap>& gap) {
    if (!gap) return;
    SpoolManifest manifest = readManifest(folder);
    std::erase(manifest.gaps, *gap);
    writeManifest(manifest, folder, fault());
    shared_->manifests.forget(folder);
    std::erase(gaps, *gap);
  };

  for (const SpoolTrack track : kAllSpoolTracks) {
    // The track's leftovers in order of sequence, each recovered on its own: one that keeps
    // nothing costs only its own audio, and the next one takes its sequence.
    for (;;) {
      const SpoolManifest manifest = shared_->manifests.read(folder).manifest;
      const std::int64_t next = partsOfTrack(manifest, track);
      std::vector<SpoolPrivateReservation> reservations;
      std::vector<std::pair<fs::path, SpoolTransaction>> recorded;
      if (pathEntryExists(transactions)) {
        reservations = loadPrivateReservations(transactions, recordingID);
        recorded = loadCommitTransactions(transactions, recordingID);
      }
      std::optional<SpoolPrivateReservation> reservation;
      bool followed = false;
      for (const SpoolPrivateReservation& r : reservations) {
        if (r.track != track || r.sequence < next) continue;
        if (!reservation || r.sequence < reservation->sequence) {
          followed = followed || reservation.has_value();
          reservation = r;
        } else {
          followed = true;
        }
      }
      const std::uint64_t keptEnd = keptEndNanoseconds(manifest, track);
      if (!reservation) {
        addGap(unlistedPartGap(recorded, track, next, keptEnd));
        break;
      }
      const fs::path plaintext = privateFolder / reservation->plaintextName;
      if (!pathEntryExists(plaintext)) {
        // Its part was listed, or the leftover moved to another sequence: only records are left.
        removeLeftover(folder, *reservation);
        continue;
      }
      std::optional<SpoolTransaction> record;
      for (const auto& [file, transaction] : recorded) {
        if (transaction.track == track && transaction.sequence == reservation->sequence &&
            transaction.plaintextName == reservation->plaintextName) {
          record = transaction;
        }
      }
      if (reservation->sequence != next) {
        moveLeftover(folder, *reservation, record, next, random().uuid(), fault());
        continue;
      }

      const SpoolPrivatePartFile handle{plaintext, random().uuid(), recordingID, track, next, std::nullopt, nullptr};
      // False when the part is refused for good (a key proven gone among the reasons).
      const auto commit = [&](const Placement& placement) -> bool {
        SpoolPrivatePartFile placed = handle;
        placed.expectedCodec = placement.codec;
        try {
          // The commit takes the key a capture would have left at hand.
          if (!shared_->openRecordingKeys.contains(recordingID)) {
            shared_->openRecordingKeys.emplace(recordingID, recordingKeyLocked(guard, recordingID));
          }
          const SpoolPart part = commitIssuedPartLocked(guard, placed, placement.offsetMilliseconds,
                                                        placement.durationMilliseconds, placement.timing);
          report.sealed.push_back({track, next, part.durationMilliseconds});
          return true;
        } catch (const SpoolError& error) {
          if (isPassing(error.errorCase())) throw;
          return false;
        }
      };
      // Read before any commit, which takes the file away.
      const std::optional<WallDate> written = lastWritten(plaintext);
      const std::optional<WallDate> reserved =
          lastWritten(transactions / spool_layout::reservationFileName(track, next));

      // A part whose commit recorded its place: where capture put it, whole as recorded. Audio
      // between what the track keeps and its start is lost.
      const std::optional<SpoolPart> recordedPart =
          record ? std::optional(record->part) : std::nullopt;
      const std::uint64_t partStart = recordedPart ? startNanoseconds(*recordedPart) : keptEnd;
      if (recordedPart) {
        addGap(lostBetween(track, keptEnd, partStart));
        const Placement placement{recordedPart->offsetMilliseconds, recordedPart->durationMilliseconds,
                                  recordedPart->timing, recordedPart->codec, std::nullopt};
        if (commit(placement)) continue;
      }

      // Otherwise the whole fragments it holds, where its own decode times put them; what is
      // lost before and after them becomes gaps there.
      std::optional<SpoolLeftoverAudio> audio;
      if (holdsAudio(plaintext)) {
        const auto read =
            ahead.find(hashBoundedRegularFile(plaintext, spool_layout::kPlaintextPartReadLimit).sha256);
        if (read != ahead.end() && read->second.audioRead) {
          audio = read->second.audio;
        } else {
          const FileDescriptor file = openSpoolFile(plaintext, O_RDONLY);
          audio = reader.readLeftover(file.get());
        }
      }
      // A recorded part ends where its record says; the last one a crash cut ends at its last
      // write, the last moment it proves capture ran.
      const std::optional<std::uint64_t> partEnd =
          recordedPart ? std::optional(std::max(endNanoseconds(*recordedPart), partStart))
          : followed   ? std::nullopt
                       : lastWriteOnTimeline(partStart, reserved, written);
      std::optional<Placement> placement;
      std::uint64_t audioStart = partStart;
      if (audio) audio->pcmFrameCount = keptFrames(*audio, record);
      if (audio && audio->pcmFrameCount > 0 && audio->sampleRate > 0 && audio->leadingFrames >= 0) {
        audioStart = partStart + framesToNanoseconds(audio->leadingFrames, audio->sampleRate);
        // On the clock of its record, else of the track's last part.
        const std::optional<SpoolPart> previous = lastPartOfTrack(manifest, track);
        const std::optional<SpoolPartTiming> clock =
            recordedPart ? std::optional(recordedPart->timing)
                         : (previous ? std::optional(previous->timing) : std::nullopt);
        placement = placeDecoded(clock, audioStart, *audio, manifest.codec);
      }
      if (placement) {
        // What it lost around its whole fragments. A recorded part's place does not depend on
        // what the track keeps, so its gaps are stored before its seal; a part a crash cut
        // follows what the track keeps, so its gaps follow its seal.
        const std::optional<SpoolGap> before = lostBetween(track, partStart, audioStart);
        const std::optional<SpoolGap> after =
            partEnd ? lostBetween(track, audioStart + *placement->decodedNanoseconds, *partEnd) : std::nullopt;
        if (recordedPart) {
          addGap(before);
          addGap(after);
        }
        if (commit(*placement)) {
          addGap(before);
          addGap(after);
          continue;
        }
        if (recordedPart) {
          dropGap(before);
          dropGap(after);
        }
      }
      // Nothing of it kept: not written yet (an encoder that writes at the part's end), nothing
      // decodable, or refused for good. The track was capturing: the audio is lost, to the end of
      // its part or, for a part a crash cut, at least a millisecond, and the gap says so.
      const std::uint64_t lostEnd =
          recordedPart ? *partEnd
                       : std::max(lastWriteOnTimeline(partStart, reserved, written).value_or(0),
                                  partStart + kNanosecondsPerMillisecond);
      addGap(lostBetween(track, partStart, lostEnd));
      removeLeftover(folder, *reservation);
    }
  }

  SpoolManifest manifest = shared_->manifests.read(folder).manifest;
  if (const std::optional<SpoolManifest> stopped = stopAwaitingKeyLocked(guard, folder)) {
    // Capture was stopped, and the stop's facts kept while the key was pending: they close it, with
    // whatever of its leftovers was lost since, rather than the end a crash's close would guess.
    std::vector<SpoolGap> stoppedGaps = stopped->gaps;
    stoppedGaps.insert(stoppedGaps.end(), gaps.begin(), gaps.end());
    std::vector<SpoolTrack> partial = stopped->partialTracks.value_or(std::vector<SpoolTrack>{});
    for (const SpoolGap& gap : gaps) {
      if (std::find(partial.begin(), partial.end(), gap.track) == partial.end()) partial.push_back(gap.track);
    }
    applyStopFacts(manifest, *stopped->startedAt, *stopped->startTimeZone, *stopped->endedAt, stoppedGaps, partial);
    writeManifest(manifest, folder, fault());
    removeRegularFile(folder / spool_layout::kStopAwaitingKey, SpoolPresence::required);
    removeInProgressMarker(folder);
    report.gaps = std::move(gaps);
    return report;
  }
  if (manifest.startedAt.has_value() != manifest.startTimeZone.has_value()) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
  if (!manifest.startedAt) {
    // Capture never closed it, so nothing recorded the start: creation is the nearest moment.
    manifest.startedAt = manifest.createdAt;
    manifest.startTimeZone = RecordingStartTimeZone{"UTC", 0};
  }
  // Every track the crash cut off did not record completely.
  std::vector<SpoolTrack> partial = manifest.partialTracks.value_or(std::vector<SpoolTrack>{});
  for (const SpoolTrack track : kAllSpoolTracks) {
    const bool captured = partsOfTrack(manifest, track) > 0 ||
                          std::any_of(manifest.gaps.begin(), manifest.gaps.end(),
                                      [&](const SpoolGap& gap) { return gap.track == track; });
    if (captured && std::find(partial.begin(), partial.end(), track) == partial.end()) {
      partial.push_back(track);
    }
  }
  manifest.partialTracks = partial.empty() ? std::nullopt : std::optional(std::move(partial));
  const std::optional<WallDate> begin = text::parseRfc3339(*manifest.startedAt);
  if (!begin) throw SpoolError(SpoolError::Case::invalidManifest);
  // The end of the media it holds, in the whole seconds a close writes.
  const auto end = std::chrono::ceil<std::chrono::seconds>(
      *begin + std::chrono::nanoseconds(mediaEndNanoseconds(manifest)));
  manifest.endedAt = text::formatRfc3339Seconds(end);
  writeManifest(manifest, folder, fault());
  removeInProgressMarker(folder);
  report.gaps = std::move(gaps);
  return report;
}

// A crash before the keychain stored the recording's key left it pending: a key is made and
// stored now, and the close seals the leftovers with it. While the keyring does not answer, the
// recording stays open, its leftovers kept, and says why.
std::optional<InterruptedRecordingClose> EncryptedSpool::storeCrashedRecordingKey(
    const std::string& name) {
  {
    const auto guard = lock();
    if (!isValidSpoolIdentifier(name) || shared_->keyPendingRecordings.contains(name) ||
        !pathHasFileType(root() / name, SpoolFileType::directory) ||
        !pathEntryExists(root() / name / spool_layout::kKeyPendingMarker) ||
        !pathEntryExists(root() / name / spool_layout::kInProgressMarker)) {
      return std::nullopt;
    }
  }
  try {
    storePendingRecordingKey(name);
    return std::nullopt;
  } catch (const SpoolError& error) {
    return InterruptedRecordingClose{name, {}, {}, std::string(toString(error.errorCase()))};
  } catch (const std::exception&) {
    return InterruptedRecordingClose{name, {}, {}, std::string("file_system_error")};
  }
}

}  // namespace lw
