#pragma once

// Encodes one part into the spool's private plaintext file of a reserved part. The part's audio
// is converted and encoded as it arrives (at most 31 seconds of it), so that a track holds a few
// encoder frames instead of its whole part in memory; close ends the file and reads it back, as
// the spool will store it, to prove it is M4A AAC at the codec's rate and channel count.
//
// The file belongs to the spool, which created it empty with private permissions and hands it
// out open: the encoder writes and reads it back only through that descriptor, never by a path,
// so a folder or link swapped into the spool after the reservation cannot redirect the audio. It
// never closes or removes the file.

#include <memory>
#include <optional>
#include <vector>

#include "capture/AudioSegmentEncoder.h"
#include "capture/M4AAudioFileCoding.h"

namespace lw {

class FileDescriptor;

class NativeM4ASegmentEncoder final : public AudioSegmentEncoder {
 public:
  // `privateFile` is open for reading and writing and seekable; the encoder keeps it open.
  NativeM4ASegmentEncoder(std::shared_ptr<const FileDescriptor> privateFile, AudioSampleFormat format,
                          ActorStrand strand, std::shared_ptr<M4AAudioFileCoding> coding);
  ~NativeM4ASegmentEncoder() override;
  NativeM4ASegmentEncoder(const NativeM4ASegmentEncoder&) = delete;
  NativeM4ASegmentEncoder& operator=(const NativeM4ASegmentEncoder&) = delete;

  const ActorStrand& strand() const override { return strand_; }
  // noOpenSegment while a file is open; codecNotAccepted unless M4A AAC-LC accepted for
  // production at 8 to 16 kHz (or the format's rate) with the format's channels; the
  // platform's error when the file is not an open regular file.
  asio::awaitable<void> open(CaptureSegment segment, CaptureCodecConfiguration codec) override;
  // invalidPacket, discarding the segment, for audio that is not mono interleaved float of one
  // rate, that would hold more than 31 seconds, or that the audio library refuses; a write error
  // of the file discards it too.
  asio::awaitable<void> append(CapturedAudioPacket packet) override;
  asio::awaitable<ClosedAudioSegment> close(CaptureSegment descriptor) override;
  // The part's timing is the caller's business: same as close.
  asio::awaitable<ClosedAudioSegment> closeWithTiming(CaptureSegment descriptor, CapturePartTiming timing) override;
  // It writes one file, not a recording: the gaps are its store's to keep.
  asio::awaitable<void> storeGaps(std::vector<CaptureGap>) override { co_return; }
  asio::awaitable<void> abort() override;
  asio::awaitable<bool> hasUnconfirmedSegment() override;

 private:
  // Ends the file; the exact number of output frames.
  std::int64_t finishFile();
  // The stored file's size once it reads back as M4A AAC at the codec's rate and channel count.
  std::int64_t verifyWrittenFile(const CaptureCodecConfiguration& codec, std::int64_t frames) const;
  void discard();

  std::shared_ptr<const FileDescriptor> destination_;
  AudioSampleFormat format_;
  ActorStrand strand_;
  std::shared_ptr<M4AAudioFileCoding> coding_;
  // From the first append of a segment until its close.
  std::unique_ptr<M4AFileEncoding> encoding_;
  std::int64_t nativeFrames_ = 0;
  std::optional<AudioSampleFormat> nativeFormat_;
  // One packet's samples, as floats for the encoding.
  std::vector<float> packetSamples_;
  int file_ = -1;  // destination_'s descriptor while a segment is open
  std::optional<CaptureCodecConfiguration> codec_;
};

}  // namespace lw
