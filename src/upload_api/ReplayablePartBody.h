#pragma once

// A part's body as the upload sends it: its plaintext length and a way to stream it from its
// first byte, anew for every attempt.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "spool/SpoolTrack.h"
#include "upload_api/QMF2PartInputStream.h"

namespace lw {

class EncryptedSpool;

struct ReplayablePartBody {
  // The part's plaintext byte count: the upload's "Content-Length".
  std::int64_t contentLength = 0;
  // A new, unopened stream over the part from its first byte; called once per attempt.
  std::function<std::unique_ptr<QMF2PartInputStream>()> makeStream;
};

// Where a stored part's plaintext comes from.
struct PartSource {
  std::int64_t contentLength = 0;
  std::shared_ptr<EncryptedSpool> spool;
  std::string clientRecordingID;
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
};

// A stream whose producer runs the spool's streaming decryption of the part. The spool is
// thread-safe and streams outside its lock, so the producer calls it directly.
std::unique_ptr<QMF2PartInputStream> makePartInputStream(const PartSource& source);

// The body over a stored part: each attempt gets a stream of its own.
ReplayablePartBody makeReplayablePartBody(PartSource source);

}  // namespace lw
