// Closing the recordings a crash left open. A power cut, a kill or a logout ends capture without
// its close: the manifest keeps no end and the part being encoded stays as plaintext under its
// reservation. At launch each such recording is closed here, so that it takes the road of every
// closed recording (shown, uploaded, finalized, retained) instead of staying open work for ever.
//
// Every step is one the commit already makes crash-safe: a leftover is sealed through the commit
// (its reservation stays until the sealed file is published, and the roll-forward finishes a
// commit stopped after that), and the close is one manifest write. Killed anywhere, the next
// launch finds either the recording still open with fewer leftovers, or closed.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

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

// A leftover decoded to its last whole frame follows what the track keeps without a seam, in the
// format its stream declares. A reservation takes only a codec of twice its sample rate in bits
// per second, so the leftover was encoded at that, whatever the recording's codec says (the file
// itself names no bit rate of its own). None when no part may hold that format.
std::optional<Placement> placeDecoded(const std::optional<SpoolPart>& previous, std::uint64_t keptEnd,
                                      const SpoolLeftoverAudio& audio, const std::optional<SpoolCodec>& recordingCodec) {
  const SpoolCodec codec{"m4a", "aac-lc", audio.sampleRate, audio.channels, 2 * audio.sampleRate};
  if (codec != recordingCodec && !isAcceptedPartCodec(codec)) return std::nullopt;
  const auto duration = static_cast<std::uint64_t>(audio.pcmFrameCount) * kNanosecondsPerSecond /
                        static_cast<std::uint64_t>(audio.sampleRate);
  const std::uint64_t start = keptEnd;
  Placement placement;
  if (previous && previous->timing.isAvailable()) {
    const auto& before = std::get<SpoolPartTiming::Available>(previous->timing.value);
    placement.timing = SpoolPartTiming{
        SpoolPartTiming::Available{before.clockEpoch, start, start + duration, audio.pcmFrameCount}};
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

// The last time the encoder wrote the leftover: the nearest the disk tells of when capture ended.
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

// From `from` on the timeline to the leftover's last write, the last moment it proves capture
// ran, at most `longest` and in whole milliseconds as the manifest's rules ask; none when that
// write is not a millisecond past `from`.
std::optional<std::uint64_t> lostUntilLastWrite(std::uint64_t from, std::optional<WallDate> start,
                                                std::optional<WallDate> written, std::uint64_t longest) {
  if (!start || !written || *written <= *start) return std::nullopt;
  const auto until = static_cast<std::uint64_t>((*written - *start).count());
  if (until <= from + kNanosecondsPerMillisecond) return std::nullopt;
  std::uint64_t duration = std::min(until - from, longest);
  duration -= duration % kNanosecondsPerMillisecond;
  if (duration == 0) return std::nullopt;
  return duration;
}

// What no decoder could bring back: from where the track's kept audio ends (`keptEnd`, whatever
// kept it) to the leftover's last write; at least a millisecond. A leftover is one part at most,
// so the gap is never longer than a part, whatever the wall clock did meanwhile.
SpoolGap lostLeftoverGap(SpoolTrack track, std::uint64_t keptEnd, std::optional<WallDate> start,
                         std::optional<WallDate> written) {
  return recoveryGap(track, keptEnd,
                     lostUntilLastWrite(keptEnd, start, written, kLongestPartNanoseconds).value_or(kNanosecondsPerMillisecond));
}

// What a leftover lost after the audio that decoded (the fragment being written, the encoder's
// frames in hand): up to its last write, and with what decoded no longer than a part.
std::optional<SpoolGap> lostTailGap(SpoolTrack track, std::uint64_t decodedStart, std::uint64_t decoded,
                                    std::optional<WallDate> start, std::optional<WallDate> written) {
  if (decoded >= kLongestPartNanoseconds) return std::nullopt;
  const std::uint64_t from = decodedStart + decoded;
  const auto lost = lostUntilLastWrite(from, start, written, kLongestPartNanoseconds - decoded);
  if (!lost) return std::nullopt;
  return recoveryGap(track, from, *lost);
}

// A part sealed before the crash that the manifest could not take (its key proven gone, so
// nothing proves the sealed file): its audio is lost from where the track's kept audio ends to
// where the part ends.
std::optional<SpoolGap> unlistedPartGap(const std::vector<SpoolTransaction>& recorded,
                                        SpoolTrack track, std::int64_t sequence,
                                        std::uint64_t keptEnd) {
  const auto commit = std::find_if(recorded.begin(), recorded.end(), [&](const SpoolTransaction& t) {
    return t.track == track && t.sequence == sequence;
  });
  if (commit == recorded.end()) return std::nullopt;
  const std::uint64_t end = std::max(endNanoseconds(commit->part), keptEnd + kNanosecondsPerMillisecond);
  std::uint64_t duration = end - keptEnd;
  duration -= duration % kNanosecondsPerMillisecond;
  return recoveryGap(track, keptEnd, duration);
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

}  // namespace

std::vector<InterruptedRecordingClose> EncryptedSpool::closeInterruptedRecordings(
    SpoolLeftoverAudioReading& reader, WallDate launchedAt) {
  std::vector<InterruptedRecordingClose> closed;
  // One recording at a time: its key is read between them, never under the lock.
  for (const auto& name : rootEntryNames()) {
    if (const auto waiting = storeCrashedRecordingKey(name)) {
      closed.push_back(std::move(*waiting));
      continue;
    }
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
      try {
        if (auto done = closeInterruptedRecordingLocked(guard, folder, name, reader, launchedAt)) {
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
    SpoolLeftoverAudioReading& reader, WallDate launchedAt) {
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
  const std::optional<WallDate> start = text::parseRfc3339(stored.startedAt.value_or(stored.createdAt));

  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  const fs::path privateFolder = folder / spool_layout::kPrivateFolder;
  std::vector<SpoolPrivateReservation> reservations;
  std::vector<SpoolTransaction> recorded;
  if (pathEntryExists(transactions)) {
    reservations = loadPrivateReservations(transactions, recordingID);
    for (auto& [file, transaction] : loadCommitTransactions(transactions, recordingID)) {
      recorded.push_back(std::move(transaction));
    }
  }

  std::vector<SpoolGap> gaps;
  for (const SpoolTrack track : kAllSpoolTracks) {
    // The track's leftovers in order: each one sealed lets the next follow it.
    for (;;) {
      const SpoolManifest manifest = shared_->manifests.read(folder).manifest;
      const std::int64_t next = partsOfTrack(manifest, track);
      const auto reservation =
          std::find_if(reservations.begin(), reservations.end(), [&](const SpoolPrivateReservation& r) {
            return r.track == track && r.sequence == next;
          });
      if (reservation == reservations.end()) {
        if (auto lost = unlistedPartGap(recorded, track, next, keptEndNanoseconds(manifest, track))) {
          gaps.push_back(*lost);
        }
        break;
      }
      const fs::path plaintext = privateFolder / reservation->plaintextName;
      const std::optional<SpoolPart> previous = lastPartOfTrack(manifest, track);
      const std::uint64_t keptEnd = keptEndNanoseconds(manifest, track);

      // A commit that was refused or stopped on its way recorded where its part goes; any other
      // leftover is placed by what of it decodes.
      std::optional<Placement> placement;
      const auto commit = std::find_if(recorded.begin(), recorded.end(), [&](const SpoolTransaction& t) {
        return t.track == track && t.sequence == next && t.plaintextName == reservation->plaintextName;
      });
      if (commit != recorded.end()) {
        placement = Placement{commit->part.offsetMilliseconds, commit->part.durationMilliseconds,
                              commit->part.timing, commit->part.codec, std::nullopt};
      } else if (holdsAudio(plaintext)) {
        const FileDescriptor file = openSpoolFile(plaintext, O_RDONLY);
        const std::optional<SpoolLeftoverAudio> audio = reader.readLeftover(file.get());
        if (audio && audio->pcmFrameCount > 0 && audio->sampleRate > 0) {
          placement = placeDecoded(previous, keptEnd, *audio, manifest.codec);
        }
      }
      // Read before the commit, which takes the file away.
      const std::optional<WallDate> written = lastWritten(plaintext);
      if (placement) {
        const SpoolPrivatePartFile handle{plaintext,          random().uuid(), recordingID, track, next,
                                          placement->codec, nullptr};
        try {
          // The commit takes the key a capture would have left at hand.
          if (!shared_->openRecordingKeys.contains(recordingID)) {
            shared_->openRecordingKeys.emplace(recordingID, recordingKeyLocked(guard, recordingID));
          }
          const SpoolPart part = commitIssuedPartLocked(guard, handle, placement->offsetMilliseconds,
                                                        placement->durationMilliseconds, placement->timing);
          report.sealed.push_back({track, next, part.durationMilliseconds});
          // The track's last leftover lost what followed its last whole fragment.
          const bool followed = std::any_of(reservations.begin(), reservations.end(), [&](const SpoolPrivateReservation& r) {
            return r.track == track && r.sequence == next + 1;
          });
          if (placement->decodedNanoseconds && !followed) {
            if (auto tail = lostTailGap(track, keptEnd, *placement->decodedNanoseconds, start, written)) {
              gaps.push_back(std::move(*tail));
            }
          }
          continue;
        } catch (const SpoolError& error) {
          if (isPassing(error.errorCase())) throw;
        }
      }
      // Nothing written yet (an encoder that writes at the part's end), not decodable, or refused
      // for good: the track was capturing, the audio is lost, and the gap says so. The plaintext
      // is removed with the other leftovers of the closed recording.
      gaps.push_back(lostLeftoverGap(track, keptEnd, start, written));
      break;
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
  manifest.gaps.insert(manifest.gaps.end(), gaps.begin(), gaps.end());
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
