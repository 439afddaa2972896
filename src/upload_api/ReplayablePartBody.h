#pragma once

// A part's body as the upload sends it: its plaintext length and a way to stream it from its
// first byte, anew for every attempt.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "spool/SpoolManifest.h"
#include "upload_api/QMF2PartInputStream.h"

namespace lw {

class EncryptedSpool;

struct ReplayablePartBody {
  // The part's plaintext byte count: the upload's "Content-Length".
  std::int64_t contentLength = 0;
  // Opens the part for one attempt and gives a new, unopened stream over it from its first byte;
  // called once per attempt. A resend within the attempt rewinds that stream.
  std::function<asio::awaitable<std::unique_ptr<QMF2PartInputStream>>()> makeStream;
  // Whether an attempt found the stored part unreadable: it no longer opened or decrypted, or it
  // is not the plaintext its record describes. No retry mends that. Absent for a body that
  // cannot tell.
  std::function<bool()> isUnreadable;
  // Whether an attempt could not open the part because the keyring did not answer: nothing is
  // wrong with the part, and a later run opens it again. Absent for a body that cannot tell.
  std::function<bool()> isKeyUnavailable;
};

// The body over the stored part `part` of the recording. Each attempt opens the part on
// `blocking` (a keychain and a spool call), so that the transfer's thread only ever reads and
// decrypts chunks; the file and key are held until the attempt's stream goes. Each stream hashes
// the plaintext as it passes: a part that is not `part.byteSize` bytes hashing to
// `part.plaintextSHA256` fails it before its last byte goes out.
ReplayablePartBody makeReplayablePartBody(asio::any_io_executor blocking, std::shared_ptr<EncryptedSpool> spool,
                                          std::string recordingID, SpoolPart part);

}  // namespace lw
