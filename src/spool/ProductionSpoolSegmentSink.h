#pragma once

// How capture writes parts into the spool: it reserves a part, encodes into the private plaintext
// file the reservation hands out, and commits the handle once the file is complete and closed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Uuid.h"
#include "spool/SpoolManifest.h"

namespace lw {

class FileDescriptor;

// The handle of a reserved part: the only capability to commit it, and only through the spool
// instance that reserved it.
struct SpoolPrivatePartFile {
  std::filesystem::path destination;  // the plaintext file to encode into, in "private"
  Uuid token;
  std::string recordingID;
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  std::optional<SpoolCodec> expectedCodec;
  // `destination`, open for reading and writing since the reservation made it: an encoder that
  // writes (and reads back) here never resolves the path again, so nothing swapped into the spool
  // later can redirect it.
  std::shared_ptr<const FileDescriptor> destinationFile;
  friend bool operator==(const SpoolPrivatePartFile&, const SpoolPrivatePartFile&) = default;
};

class ProductionSpoolSegmentSink {
 public:
  virtual ~ProductionSpoolSegmentSink() = default;
  virtual SpoolPrivatePartFile reservePart(std::string_view recordingID, SpoolTrack track,
                                           std::int64_t sequence,
                                           const std::optional<SpoolCodec>& codec) = 0;
  // Seals the part and adds it to the manifest; returns the part as stored.
  virtual SpoolPart commitPart(const SpoolPrivatePartFile& handle, std::int64_t offsetMilliseconds,
                               std::int64_t durationMilliseconds, const SpoolPartTiming& timing) = 0;
  // Gives up a reserved part whose commit keeps failing: its record, plaintext and reservation go,
  // and the track's next part may take its sequence.
  virtual void abandonPart(const SpoolPrivatePartFile& handle) = 0;
  // Keeps the recording's capture gaps on disk before the part after them is reserved, so that a
  // crash cannot take what they say with it; gaps already kept are not added again.
  virtual void storeGaps(std::string_view recordingID, const std::vector<SpoolGap>& gaps) = 0;
};

}  // namespace lw
