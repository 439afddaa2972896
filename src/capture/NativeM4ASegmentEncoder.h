#pragma once

// Encodes one part into the spool's private plaintext file of a reserved part. The part's PCM is
// held as received (at most 31 seconds) and converted and encoded once, at close; the written
// file is then read back to prove it is M4A AAC at the codec's rate and channel count.
//
// The file belongs to the spool, which created it empty with private permissions: the encoder
// opens it without creating and without following a link, writes only through that descriptor,
// and never removes it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/AudioSegmentEncoder.h"
#include "capture/M4AAudioFileCoding.h"

namespace lw {

// Keeps one part's PCM buffer between the parts of a track: a fresh 30-second buffer per part
// costs the kernel mapping and faulting in every page of it again. A buffer is handed back
// empty; only its capacity is kept.
class PCMBufferPool {
 public:
  std::vector<float> take();
  void giveBack(std::vector<float> buffer);

 private:
  std::mutex mutex_;
  std::vector<float> spare_;
};

class NativeM4ASegmentEncoder final : public AudioSegmentEncoder {
 public:
  // Without a pool, every part allocates its own buffer.
  NativeM4ASegmentEncoder(std::filesystem::path privateFile, AudioSampleFormat format, ActorStrand strand,
                          std::shared_ptr<M4AAudioFileCoding> coding, std::shared_ptr<PCMBufferPool> buffers = nullptr);
  ~NativeM4ASegmentEncoder() override;
  NativeM4ASegmentEncoder(const NativeM4ASegmentEncoder&) = delete;
  NativeM4ASegmentEncoder& operator=(const NativeM4ASegmentEncoder&) = delete;

  const ActorStrand& strand() const override { return strand_; }
  // noOpenSegment while a file is open; codecNotAccepted unless M4A AAC-LC accepted for
  // production at 8 to 16 kHz (or the format's rate) with the format's channels; the
  // platform's error when the file cannot be opened.
  asio::awaitable<void> open(CaptureSegment segment, CaptureCodecConfiguration codec) override;
  // invalidPacket, discarding the segment, for audio that is not mono interleaved float of one
  // rate, or that would hold more than 31 seconds.
  asio::awaitable<void> append(CapturedAudioPacket packet) override;
  asio::awaitable<ClosedAudioSegment> close(CaptureSegment descriptor) override;
  // The part's timing is the caller's business: same as close.
  asio::awaitable<ClosedAudioSegment> closeWithTiming(CaptureSegment descriptor, CapturePartTiming timing) override;
  asio::awaitable<void> abort() override;
  asio::awaitable<bool> hasUnconfirmedSegment() override;

 private:
  // Converts to the codec's rate and writes the file; the exact number of output frames.
  std::int64_t convertAndWrite();
  // The file's size once it reads back as M4A AAC at the codec's rate and channel count.
  std::int64_t verifyWrittenFile(const CaptureCodecConfiguration& codec) const;
  void discard();
  // Empties the PCM buffer, handing it to the pool when there is one.
  void releasePCM();

  std::filesystem::path destination_;
  AudioSampleFormat format_;
  ActorStrand strand_;
  std::shared_ptr<M4AAudioFileCoding> coding_;
  std::shared_ptr<PCMBufferPool> buffers_;
  std::vector<float> nativePCM_;
  std::optional<AudioSampleFormat> nativeFormat_;
  int file_ = -1;  // open for writing while a segment is open
  std::optional<CaptureCodecConfiguration> codec_;
};

}  // namespace lw
