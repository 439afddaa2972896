/*
 * Encodes one capture part at a time into an M4A file through a descriptor owned by the spool. The
 * order is open, one or more appends, then close: open checks the codec and empties the file, the
 * first packet starts the encoding, and close finishes the file, reads it back and compares it
 * with what was asked for. A non-negative file_ marks an open part. A refused packet or a failed
 * encode or write drops the whole part, and a new open is needed before more audio is taken.
 */
#include "capture/NativeM4ASegmentEncoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/Check.h"
#include "spool/SpoolFiles.h"

namespace lw {
namespace {

using Error = NativeM4ASegmentEncoderError;

constexpr std::int64_t kBytesPerFrame = 4;
// Below this limit the byte count still fits in 64 bits: (2^61 − 1) × 4 = 2^63 − 4.
constexpr std::int64_t kFrameLimit = std::int64_t{1} << 61;
constexpr std::int64_t kConvertedFrameLimit = std::int64_t{1} << 32;
constexpr std::int64_t kDefaultBitrate = 64'000;
// At 48,000 Hz this allows 1,488,000 frames, while a 30-second part has 1,440,000.
constexpr std::int64_t kMaximumBufferedSeconds = 31;

std::string_view describe(Error::Case c) {
  switch (c) {
    case Error::Case::codecNotAccepted:
      return "codec not accepted";
    case Error::Case::invalidPacket:
      return "invalid packet";
    case Error::Case::noOpenSegment:
      return "no open segment";
    case Error::Case::outputFormatMismatch:
      return "output format mismatch";
  }
  LW_UNREACHABLE("every case is listed above");
}

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The descriptor the spool handed out, once it shows a regular file.
int regularFileOf(const FileDescriptor* file) {
  if (file == nullptr || !file->valid()) {
    throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "part file is not open");
  }
  struct stat status{};
  if (::fstat(file->get(), &status) != 0) throwErrno("examine part file");
  if (!S_ISREG(status.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "part file is not a regular file");
  }
  return file->get();
}

// Mono float32 is what makes a frame kBytesPerFrame long, and finishFile divides by the sample
// rate, so zero must not get through.
bool acceptedFormat(const AudioSampleFormat& format) {
  return format.channels == 1 && format.layout == AudioPacketLayout::packedInterleaved &&
         format.scalarType == PCMScalarType::float32 && format.sampleRate > 0;
}

}  // namespace

NativeM4ASegmentEncoderError::NativeM4ASegmentEncoderError(Case c)
    : std::runtime_error("M4A segment encoder: " + std::string(describe(c))), case_(c) {}

NativeM4ASegmentEncoder::NativeM4ASegmentEncoder(std::shared_ptr<const FileDescriptor> privateFile,
                                                 AudioSampleFormat format, ActorStrand strand,
                                                 std::shared_ptr<M4AAudioFileCoding> coding)
    : destination_(std::move(privateFile)), format_(format), strand_(std::move(strand)), coding_(std::move(coding)) {}

NativeM4ASegmentEncoder::~NativeM4ASegmentEncoder() { discard(); }

asio::awaitable<void> NativeM4ASegmentEncoder::open(CaptureSegment, CaptureCodecConfiguration codec) {
  if (file_ >= 0) throw Error(Error::Case::noOpenSegment);
  // The output keeps the capture rate or lies from 8,000 to 16,000 Hz inclusive. For 48,000 Hz
  // capture, 48,000 and 16,000 are accepted and 24,000 is refused.
  const bool rateAccepted =
      codec.outputSampleRate == format_.sampleRate || (codec.outputSampleRate >= 8'000 && codec.outputSampleRate <= 16'000);
  if (codec.container != "m4a" || codec.codec != "aac-lc" || !rateAccepted || codec.channels != format_.channels ||
      codec.decision != CaptureCodecConfiguration::Decision::acceptedForProduction) {
    throw Error(Error::Case::codecNotAccepted);
  }
  const int fd = regularFileOf(destination_.get());
  // The spool hands the file out empty; whatever it holds is overwritten from its start.
  if (::ftruncate(fd, 0) != 0) throwErrno("truncate part file");
  // Truncating does not move the file offset, and beginFile expects it at 0. file_ is set only
  // after both calls succeed, so a failed open leaves no part open.
  if (::lseek(fd, 0, SEEK_SET) != 0) throwErrno("rewind part file");
  file_ = fd;
  codec_ = std::move(codec);
  co_return;
}

asio::awaitable<void> NativeM4ASegmentEncoder::append(CapturedAudioPacket packet) {
  const AudioSampleFormat& format = packet.format;
  // The order matters: the frame count is bounded before it is multiplied. The first packet fixes
  // the part's format and later ones must equal it. An empty packet is accepted, but a part made
  // only of those fails in finishFile.
  bool acceptable = file_ >= 0 && acceptedFormat(format) && packet.frameCount >= 0 && packet.frameCount < kFrameLimit &&
                    static_cast<std::int64_t>(packet.bytes.size()) == packet.frameCount * kBytesPerFrame &&
                    (!nativeFormat_ || format == *nativeFormat_);
  std::int64_t limitFrames = 0;
  acceptable = acceptable && !__builtin_mul_overflow(format.sampleRate, kMaximumBufferedSeconds, &limitFrames) &&
               nativeFrames_ + packet.frameCount <= limitFrames;
  if (!acceptable) {
    discard();
    throw Error(Error::Case::invalidPacket);
  }
  try {
    if (!encoding_) {
      encoding_ = coding_->beginFile(
          file_, format.sampleRate,
          M4AEncoderSettings{codec_->outputSampleRate, codec_->channels, codec_->bitrate.value_or(kDefaultBitrate)});
      nativeFormat_ = AudioSampleFormat{format.sampleRate, 1, PCMScalarType::float32, AudioPacketLayout::packedInterleaved};
    }
    packetSamples_.resize(static_cast<std::size_t>(packet.frameCount));
    // Copying gives the encoder properly aligned floats whatever the alignment of the packet's
    // bytes. An empty packet skips the copy because its data pointer may be null.
    if (!packet.bytes.empty()) std::memcpy(packetSamples_.data(), packet.bytes.data(), packet.bytes.size());
    encoding_->append(packetSamples_);
  } catch (const M4AAudioCodingError&) {
    discard();
    throw Error(Error::Case::invalidPacket);
  } catch (const std::system_error&) {
    // The file is broken off mid-part: nothing more can go into it.
    discard();
    throw;
  }
  // Counted only once the encoding has taken the frames, because finishFile derives the expected
  // output length from this total.
  nativeFrames_ += packet.frameCount;
  co_return;
}

asio::awaitable<ClosedAudioSegment> NativeM4ASegmentEncoder::close(CaptureSegment descriptor) {
  if (file_ < 0 || !codec_) throw Error(Error::Case::noOpenSegment);
  // This needs the part's state, so the fields are cleared only afterwards. If it throws, the part
  // still counts as open until abort(); if the later verification throws, the encoder can already
  // open another part.
  const std::int64_t encodedFrames = finishFile();
  const CaptureCodecConfiguration codec = *codec_;
  file_ = -1;
  nativeFrames_ = 0;
  nativeFormat_.reset();
  codec_.reset();

  const std::int64_t byteCount = verifyWrittenFile(codec, encodedFrames);
  // The descriptor leaves with its frame count at the output rate, replacing the one the caller
  // passed in.
  descriptor.frameCount = encodedFrames;
  co_return ClosedAudioSegment{descriptor, codec, byteCount, part_timing::Unavailable{encodedFrames}};
}

// The timing passed in is not used; the closed segment reports its timing as unavailable, as with
// close().
asio::awaitable<ClosedAudioSegment> NativeM4ASegmentEncoder::closeWithTiming(CaptureSegment descriptor,
                                                                            CapturePartTiming) {
  co_return co_await close(descriptor);
}

asio::awaitable<void> NativeM4ASegmentEncoder::abort() {
  discard();
  co_return;
}

asio::awaitable<bool> NativeM4ASegmentEncoder::hasUnconfirmedSegment() { co_return false; }

std::int64_t NativeM4ASegmentEncoder::finishFile() {
  if (!nativeFormat_ || !encoding_ || file_ < 0) throw Error(Error::Case::invalidPacket);
  const std::int64_t inputRate = nativeFormat_->sampleRate;
  const std::int64_t outputRate = codec_->outputSampleRate;
  std::int64_t product = 0;
  if (nativeFrames_ >= kConvertedFrameLimit || __builtin_mul_overflow(outputRate, nativeFrames_, &product)) {
    throw Error(Error::Case::invalidPacket);
  }
  // 1,440,000 frames at 48,000 Hz become 480,000 at 16,000 Hz. Two input frames would round down
  // to 0, and a part with no output frames is refused.
  const std::int64_t outputFrames = product / inputRate;
  if (outputFrames <= 0 || outputFrames >= kConvertedFrameLimit) throw Error(Error::Case::invalidPacket);

  // The encoding ends here whatever happens: a part whose file could not be finished cannot be
  // closed again.
  const std::unique_ptr<M4AFileEncoding> encoding = std::move(encoding_);
  std::int64_t written = 0;
  try {
    written = encoding->finish();
  } catch (const M4AAudioCodingError&) {
    throw Error(Error::Case::invalidPacket);
  }
  // An exact match is required, so a converter that gives even one frame fewer fails the part.
  if (written != outputFrames) throw Error(Error::Case::invalidPacket);
  return outputFrames;
}

std::int64_t NativeM4ASegmentEncoder::verifyWrittenFile(const CaptureCodecConfiguration& codec,
                                                        std::int64_t frames) const {
  M4AFileDescription description;
  try {
    const int fd = regularFileOf(destination_.get());
    if (::lseek(fd, 0, SEEK_SET) != 0) throwErrno("rewind part file");
    description = coding_->describe(fd, frames);
  } catch (const std::exception&) {
    throw Error(Error::Case::outputFormatMismatch);
  }
  // The expected value borrows the description's own byteCount, so the comparison covers only the
  // container, codec, rate and channels. The size is checked separately and just has to be
  // positive.
  if (description != M4AFileDescription{true, true, codec.outputSampleRate, codec.channels, description.byteCount} ||
      description.byteCount <= 0) {
    throw Error(Error::Case::outputFormatMismatch);
  }
  // The size of the file the spool seals, which the commit must report back.
  return description.byteCount;
}

// Every step only resets state, so this may run with nothing open or more than once, as abort()
// and the destructor need.
void NativeM4ASegmentEncoder::discard() {
  // The descriptor stays open: it is the spool's, which removes the file when it gives the part up.
  encoding_.reset();
  nativeFrames_ = 0;
  nativeFormat_.reset();
  codec_.reset();
  file_ = -1;
}

}  // namespace lw
