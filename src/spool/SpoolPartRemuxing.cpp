/*
 * Reads a part file within a size cap and gives back the plaintext to seal: the bytes as read when
 * no remuxer is handed in, otherwise the remuxer's output, held to the same cap.
 */
#include "spool/SpoolPartRemuxing.h"

#include <cstring>

#include "core/Crypto.h"
#include "spool/SpoolError.h"

namespace lw {

SpoolPlaintextContents readPlaintextToSeal(SpoolPartRemuxing* remuxing, const std::filesystem::path& file,
                                           std::int64_t cap, std::int64_t pcmFrameCount) {
  SpoolPlaintextContents written = readBoundedPlaintextFile(file, cap);
  if (remuxing == nullptr) return written;
  std::optional<std::vector<std::uint8_t>> remuxed = remuxing->remuxPart(written.bytes(), pcmFrameCount);
  if (!remuxed) throw SpoolError(SpoolError::Case::envelopeMalformed);
  // The audio stays in memory no longer than it must.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    // Runs on the throw below as well as after the copy.
    ~Wipe() { crypto::wipe(bytes.data(), bytes.size()); }
  } wipe{*remuxed};
  if (remuxed->size() > static_cast<std::size_t>(cap)) throw SpoolError(SpoolError::Case::partTooLarge);
  PlaintextPartBuffer buffer(remuxed->size());
  // An empty vector may have a null data(), which memcpy does not allow even for zero bytes.
  if (!remuxed->empty()) std::memcpy(buffer.data(), remuxed->data(), remuxed->size());
  buffer.complete(remuxed->size());
  return SpoolPlaintextContents{std::move(buffer)};
}

}  // namespace lw
