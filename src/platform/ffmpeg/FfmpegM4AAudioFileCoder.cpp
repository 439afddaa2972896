#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"

#include "platform/ffmpeg/FfmpegMemoryFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace lw {
namespace {

constexpr int kIOBufferSize = 64 * 1024;
constexpr int kResampleSliceFrames = 16 * 1024;
// A crash costs at most the fragment being written.
constexpr std::int64_t kFragmentMicroseconds = 1'000'000;
// The AAC-LC encoder's priming, in frames at the output rate: the edit list of a remuxed file
// skips it. The fragments carry no edit list, so the remux supplies it.
constexpr std::int64_t kEncoderDelayFrames = 1'024;
// The frames of one AAC-LC packet.
constexpr std::int64_t kAacFrameFrames = 1'024;
// Capture cuts a track's parts at 30 seconds: no part file holds more.
constexpr std::int64_t kLongestPartSeconds = 30;

[[noreturn]] void fail(const std::string& step, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  throw M4AAudioCodingError("M4A coding: " + step + ": " + text);
}

void check(int code, const char* step) {
  if (code < 0) fail(step, code);
}

struct SwrFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct OutputFree {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct DictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
struct InputClose {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
// The buffer may have been replaced by libavformat; the context owns whichever it holds.
struct IOFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// The descriptor's own errors surface as a system_error with errno once libavformat returns.
struct FileTarget {
  int fd = -1;
  int savedErrno = 0;
};

int writeToFile(void* opaque, const std::uint8_t* data, int size) {
  auto* target = static_cast<FileTarget*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t written = ::write(target->fd, data + done, static_cast<std::size_t>(size - done));
    if (written < 0) {
      if (errno == EINTR) continue;
      target->savedErrno = errno;
      return AVERROR(errno);
    }
    done += static_cast<int>(written);
  }
  return size;
}

// The write callback's buffer became const in libavformat 61.
#if LIBAVFORMAT_VERSION_MAJOR < 61
int writePacket(void* opaque, std::uint8_t* data, int size) { return writeToFile(opaque, data, size); }
#else
int writePacket(void* opaque, const std::uint8_t* data, int size) { return writeToFile(opaque, data, size); }
#endif

std::int64_t seekFile(void* opaque, std::int64_t offset, int whence) {
  auto* target = static_cast<FileTarget*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat status{};
    if (::fstat(target->fd, &status) != 0) return AVERROR(errno);
    return status.st_size;
  }
  const off_t position = ::lseek(target->fd, offset, whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

std::unique_ptr<AVIOContext, IOFree> makeFileOutput(FileTarget& target) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
  if (buffer == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the I/O buffer");
  AVIOContext* io = avio_alloc_context(buffer, kIOBufferSize, 1, &target, nullptr, writePacket, seekFile);
  if (io == nullptr) {
    av_free(buffer);
    throw M4AAudioCodingError("M4A coding: no memory for the I/O context");
  }
  return std::unique_ptr<AVIOContext, IOFree>(io);
}

// Reports the descriptor's error as what it is, else the library's.
void checkIO(int code, const char* step, const FileTarget& target) {
  if (code >= 0) return;
  if (target.savedErrno != 0) throw std::system_error(target.savedErrno, std::generic_category(), step);
  fail(step, code);
}

int toInt(std::int64_t value, const char* what) {
  if (value < 1 || value > std::numeric_limits<int>::max()) {
    throw M4AAudioCodingError(std::string("M4A coding: ") + what + " out of range");
  }
  return static_cast<int>(value);
}

std::int64_t framesAtOutputRate(std::int64_t inputFrames, std::int64_t inputRate, std::int64_t outputRate) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(inputFrames, outputRate, &product)) {
    throw M4AAudioCodingError("M4A coding: too many frames");
  }
  return product / inputRate;
}

// The rate converter of one file, fed slice by slice: its output does not depend on how the
// input is split.
class RateConverter {
 public:
  RateConverter(int inputRate, int outputRate) : inputRate_(inputRate) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;  // this release takes the layouts as non-const
    SwrContext* raw = nullptr;
    check(swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outputRate, &mono, AV_SAMPLE_FMT_FLT, inputRate, 0,
                              nullptr),
          "converter options");
    context_.reset(raw);
    check(swr_init(context_.get()), "converter");
  }

  // Appends the converted frames of `input` to `output`.
  void convert(std::span<const float> input, std::vector<float>& output) {
    // In slices: given much at once, the converter allocates and zero-fills working buffers the
    // size of the input on every call.
    for (std::size_t at = 0; at < input.size(); at += kResampleSliceFrames) {
      const std::size_t count = std::min<std::size_t>(kResampleSliceFrames, input.size() - at);
      run(input.data() + at, static_cast<int>(count), output, "convert");
    }
  }

  // Appends what the converter still holds back for its filter. Zeros after the input push it
  // out, so the output reaches floor(frames × out ÷ in) even for a few input frames, where a
  // flush alone may give fewer; the caller drops what the padding adds beyond that.
  void finish(std::vector<float>& output) {
    const int padding = std::max(inputRate_ / 50, 64);
    const std::vector<float> zeros(static_cast<std::size_t>(padding), 0.0F);
    run(zeros.data(), padding, output, "convert padding");
    run(nullptr, 0, output, "flush converter");
  }

 private:
  void run(const float* from, int frames, std::vector<float>& output, const char* step) {
    const int room = swr_get_out_samples(context_.get(), frames);
    check(room, step);
    const std::size_t at = output.size();
    output.resize(at + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<std::uint8_t*>(output.data() + at);
    const auto* in = reinterpret_cast<const std::uint8_t*>(from);
    const int converted = swr_convert(context_.get(), &out, room, from ? &in : nullptr, frames);
    if (converted < 0) output.resize(at);
    check(converted, step);
    output.resize(at + static_cast<std::size_t>(converted));
  }

  int inputRate_;
  std::unique_ptr<SwrContext, SwrFree> context_;
};

// Converts and encodes a file's samples as they arrive. An AAC frame goes to the encoder once it
// is whole and lies within floor(input frames × out ÷ in), the most the file may hold; the last,
// shorter one at the end. The file is the same whatever the appends' sizes.
class FfmpegM4AFileEncoding final : public M4AFileEncoding {
 public:
  FfmpegM4AFileEncoding(int fd, std::int64_t inputRate, const M4AEncoderSettings& settings) : target_{fd} {
    if (settings.channels != 1) throw M4AAudioCodingError("M4A coding: only mono is written");
    const int inRate = toInt(inputRate, "input rate");
    const int rate = toInt(settings.sampleRate, "sample rate");
    inputRate_ = inRate;
    outputRate_ = rate;
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (aac == nullptr) throw M4AAudioCodingError("M4A coding: no AAC encoder");

    AVFormatContext* rawOutput = nullptr;
    check(avformat_alloc_output_context2(&rawOutput, nullptr, "ipod", nullptr), "M4A muxer");
    output_.reset(rawOutput);
    io_ = makeFileOutput(target_);
    output_->pb = io_.get();
    output_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The muxer warns unless the name it is given ends in ".m4a"; nothing is opened by it.
    output_->url = av_strdup("part.m4a");

    codec_.reset(avcodec_alloc_context3(aac));
    if (!codec_) throw M4AAudioCodingError("M4A coding: no memory for the encoder");
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;  // planar and interleaved are the same for one channel
    codec_->sample_rate = rate;
    codec_->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    codec_->bit_rate = settings.bitrate;
    codec_->profile = FF_PROFILE_AAC_LOW;
    codec_->time_base = AVRational{1, rate};
    // One step quieter: the encoder's closing statistics are no news, its errors still show.
    codec_->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    openEncoder(aac);

    stream_ = avformat_new_stream(output_.get(), nullptr);
    if (stream_ == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the stream");
    check(avcodec_parameters_from_context(stream_->codecpar, codec_.get()), "stream parameters");
    stream_->time_base = AVRational{1, rate};
    // Written as fragments of about a second, each flushed to the file as it closes: what a crash
    // leaves reads back up to its last whole fragment. The finished file is remuxed into one
    // ordinary M4A when the spool seals it (remuxWholeFragments).
    if (codec_->initial_padding != kEncoderDelayFrames) {
      throw M4AAudioCodingError("M4A coding: the AAC encoder's delay is not the one the files assume");
    }
    output_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* muxing = nullptr;
    check(av_dict_set(&muxing, "movflags", "empty_moov+default_base_moof", 0), "muxer options");
    check(av_dict_set_int(&muxing, "frag_duration", kFragmentMicroseconds, 0), "muxer options");
    const int header = avformat_write_header(output_.get(), &muxing);
    const std::unique_ptr<AVDictionary, DictionaryFree> unusedMuxing(muxing);
    checkIO(header, "write header", target_);
    if (av_dict_count(unusedMuxing.get()) != 0) throw M4AAudioCodingError("M4A coding: the muxer refused an option");

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw M4AAudioCodingError("M4A coding: no memory for frames");
    frameSize_ = static_cast<std::size_t>(codec_->frame_size);
    if (inRate != rate) converter_.emplace(inRate, rate);
  }
  FfmpegM4AFileEncoding(const FfmpegM4AFileEncoding&) = delete;
  FfmpegM4AFileEncoding& operator=(const FfmpegM4AFileEncoding&) = delete;

  void append(std::span<const float> samples) override {
    if (finished_) throw M4AAudioCodingError("M4A coding: the file is finished");
    inputFrames_ += static_cast<std::int64_t>(samples.size());
    if (converter_) {
      converter_->convert(samples, pending_);
    } else {
      pending_.insert(pending_.end(), samples.begin(), samples.end());
    }
    encodePending(false);
  }

  std::int64_t finish() override {
    if (finished_) throw M4AAudioCodingError("M4A coding: the file is finished");
    finished_ = true;
    if (converter_) converter_->finish(pending_);
    encodePending(true);
    pending_ = {};
    encodeAndWrite(nullptr);
    checkIO(av_write_trailer(output_.get()), "write trailer", target_);
    avio_flush(io_.get());
    checkIO(io_->error, "flush", target_);
    return sentFrames_;
  }

 private:
  // The encoder's default coder ("twoloop") searches every band's scale factor in nested loops;
  // its "fast" one sets them in one pass. On speech and noisy sound at a part's rate and bit rate
  // that takes a quarter to a half of the CPU time, the encoder being the largest cost while
  // recording; only a pure tone costs it more, which the rate control re-encodes for want of bits.
  // An option the encoder does not take stays in the dictionary and is refused here, so that a
  // library without it cannot cost silently.
  void openEncoder(const AVCodec* aac) {
    AVDictionary* options = nullptr;
    const int set = av_dict_set(&options, "aac_coder", "fast", 0);
    const int opened = set < 0 ? set : avcodec_open2(codec_.get(), aac, &options);
    const std::unique_ptr<AVDictionary, DictionaryFree> unused(options);
    check(set, "encoder options");
    check(opened, "open encoder");
    if (const AVDictionaryEntry* option = av_dict_get(unused.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
      throw M4AAudioCodingError(std::string("M4A coding: the encoder does not take the option ") + option->key);
    }
  }

  // Sends the pending frames that may go to the encoder now; with `last`, the shorter final one too.
  void encodePending(bool last) {
    const std::int64_t limit = framesAtOutputRate(inputFrames_, inputRate_, outputRate_);
    std::size_t at = 0;
    for (;;) {
      const auto room = static_cast<std::size_t>(std::max<std::int64_t>(limit - sentFrames_, 0));
      const std::size_t count = std::min({frameSize_, pending_.size() - at, room});
      if (count == 0 || (count < frameSize_ && !last)) break;
      encodeFrame(pending_.data() + at, count);
      at += count;
      if (count < frameSize_) break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void encodeFrame(const float* samples, std::size_t count) {
    AVFrame* frame = frame_.get();
    av_frame_unref(frame);
    frame->nb_samples = static_cast<int>(count);
    frame->format = codec_->sample_fmt;
    frame->sample_rate = outputRate_;
    check(av_channel_layout_copy(&frame->ch_layout, &codec_->ch_layout), "frame layout");
    check(av_frame_get_buffer(frame, 0), "frame buffer");
    std::memcpy(frame->data[0], samples, count * sizeof(float));
    frame->pts = sentFrames_;
    sentFrames_ += static_cast<std::int64_t>(count);
    encodeAndWrite(frame);
  }

  // Sends one frame (none flushes) and writes every packet the encoder has ready.
  void encodeAndWrite(const AVFrame* frame) {
    check(avcodec_send_frame(codec_.get(), frame), "send frame");
    for (;;) {
      const int received = avcodec_receive_packet(codec_.get(), packet_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      check(received, "receive packet");
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      checkIO(av_write_frame(output_.get(), packet_.get()), "write packet", target_);
      av_packet_unref(packet_.get());
    }
  }

  // Declared so that the I/O context goes before the muxer and both before the target it writes to.
  FileTarget target_;
  std::unique_ptr<AVFormatContext, OutputFree> output_;
  std::unique_ptr<AVIOContext, IOFree> io_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  AVStream* stream_ = nullptr;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::optional<RateConverter> converter_;
  std::size_t frameSize_ = 0;
  int inputRate_ = 0;
  int outputRate_ = 0;
  std::int64_t inputFrames_ = 0;
  std::int64_t sentFrames_ = 0;
  // Converted frames not yet given to the encoder: less than one AAC frame, plus one append's.
  std::vector<float> pending_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<M4AFileEncoding> FfmpegM4AAudioFileCoder::beginFile(int fd, std::int64_t inputRate,
                                                                    const M4AEncoderSettings& settings) {
  return std::make_unique<FfmpegM4AFileEncoding>(fd, inputRate, settings);
}

namespace {

#if LIBAVFORMAT_VERSION_MAJOR < 61
int writeMemoryPacket(void* opaque, std::uint8_t* data, int size) { return writeMemory(opaque, data, size); }
#else
int writeMemoryPacket(void* opaque, const std::uint8_t* data, int size) { return writeMemory(opaque, data, size); }
#endif

std::unique_ptr<AVIOContext, IOFree> makeMemoryIO(MemoryFile& file, bool writable) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
  if (buffer == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the I/O buffer");
  AVIOContext* io = avio_alloc_context(buffer, kIOBufferSize, writable ? 1 : 0, &file, writable ? nullptr : readMemory,
                                       writable ? writeMemoryPacket : nullptr, seekMemory);
  if (io == nullptr) {
    av_free(buffer);
    throw M4AAudioCodingError("M4A coding: no memory for the I/O context");
  }
  return std::unique_ptr<AVIOContext, IOFree>(io);
}

// A file read whole through its descriptor, from its start. Part files stay far below the cap.
std::vector<std::uint8_t> readWhole(int fd) {
  constexpr std::size_t kCap = 64 * 1024 * 1024;
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  for (;;) {
    if (bytes.size() - at < kIOBufferSize) {
      if (bytes.size() >= kCap) throw M4AAudioCodingError("M4A coding: the file is too large for a part");
      bytes.resize(bytes.size() + kIOBufferSize);
    }
    const ssize_t got = ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read part file");
    if (got == 0) break;
    at += static_cast<std::size_t>(got);
  }
  bytes.resize(at);
  return bytes;
}

std::uint64_t bigEndian(const std::uint8_t* at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | at[i];
  return value;
}

// One fragment of a part file: its header (moof) followed by its media data (mdat).
struct Fragment {
  std::size_t mediaStart = 0;  // the first byte of the media data's payload
  std::size_t end = 0;         // past the media data
  std::uint64_t listed = 0;    // the packets its header lists
};

// Calls `each(type, payload, end)` for every box in [from, to), in order: false when a box does
// not fit where it is, or `each` refuses one.
template <class Each>
bool eachBox(std::span<const std::uint8_t> written, std::size_t from, std::size_t to, Each each) {
  for (std::size_t at = from; to - at >= 8;) {
    const std::uint64_t size = bigEndian(written.data() + at, 4);
    if (size < 8 || size > to - at) return false;
    if (!each(written.data() + at + 4, at + 8, at + static_cast<std::size_t>(size))) return false;
    at += static_cast<std::size_t>(size);
  }
  return true;
}

// The entries a track run (trun) lists, when its box holds every one of them. FFmpeg's demuxer
// allocates and walks every entry a run claims, whatever its box holds: a count raised in one
// byte costs it tens of millions of steps, so such a run is damage the demuxer never sees. A run
// whose entries have no fields (one packet of the fragment's default size) is held to its media
// data instead, where each packet takes a byte at least.
std::optional<std::uint64_t> runEntries(std::span<const std::uint8_t> written, std::size_t payload, std::size_t end) {
  constexpr std::uint32_t kDataOffset = 0x1;
  constexpr std::uint32_t kFirstSampleFlags = 0x4;
  if (end - payload < 8) return std::nullopt;
  const auto flags = static_cast<std::uint32_t>(bigEndian(written.data() + payload, 4) & 0xFFFFFF);
  std::size_t fixed = 8;
  if (flags & kDataOffset) fixed += 4;
  if (flags & kFirstSampleFlags) fixed += 4;
  std::size_t entry = 0;
  for (const std::uint32_t field : {0x100U, 0x200U, 0x400U, 0x800U}) {
    if (flags & field) entry += 4;
  }
  const std::uint64_t count = bigEndian(written.data() + payload + 4, 4);
  if (end - payload < fixed || (entry != 0 && count > (end - payload - fixed) / entry)) return std::nullopt;
  return count;
}

// The packets a fragment's header (its payload [from, to)) lists: the entries of the track runs of
// its track fragments (traf), the two levels at which the writer puts them; nothing nested deeper
// is looked into. None when a box does not fit where it is or a run claims more than its box.
std::optional<std::uint64_t> listedPackets(std::span<const std::uint8_t> written, std::size_t from, std::size_t to) {
  std::uint64_t listed = 0;
  const bool whole = eachBox(written, from, to, [&](const std::uint8_t* type, std::size_t payload, std::size_t end) {
    if (std::memcmp(type, "traf", 4) != 0) return true;
    return eachBox(written, payload, end, [&](const std::uint8_t* inner, std::size_t runPayload, std::size_t runEnd) {
      if (std::memcmp(inner, "trun", 4) != 0) return true;
      const std::optional<std::uint64_t> entries = runEntries(written, runPayload, runEnd);
      if (!entries) return false;
      listed += *entries;
      return true;
    });
  });
  if (!whole) return std::nullopt;
  return listed;
}

// The fragments of a file whose boxes are whole: after what precedes the first one (the file type
// and the empty index), each a header followed by its media data. A crash cuts a file anywhere in
// its last fragment, and a power loss may leave zeros where its last blocks were: the walk ends at
// the first box that is not whole, or not where a fragment's box belongs (as the finished file's
// index of fragments).
std::vector<Fragment> wholeFragments(std::span<const std::uint8_t> written) {
  std::vector<Fragment> fragments;
  // A fragment's header waiting for its media data, and the packets it lists.
  bool headerRead = false;
  std::uint64_t listed = 0;
  std::size_t at = 0;
  while (written.size() - at >= 8) {
    std::uint64_t size = bigEndian(written.data() + at, 4);
    std::uint64_t boxHeader = 8;
    if (size == 1) {
      if (written.size() - at < 16) break;
      size = bigEndian(written.data() + at + 8, 8);
      boxHeader = 16;
    }
    // Zeros, where a box was never finished or a block never reached the disk.
    if (size < boxHeader || size > written.size() - at) break;
    const bool fragmentHeader = std::memcmp(written.data() + at + 4, "moof", 4) == 0;
    const bool mediaData = std::memcmp(written.data() + at + 4, "mdat", 4) == 0;
    if (fragmentHeader && !headerRead) {
      const std::optional<std::uint64_t> packets =
          listedPackets(written, at + static_cast<std::size_t>(boxHeader), at + static_cast<std::size_t>(size));
      // A header that lists more than it holds is damage: no byte of it reaches the demuxer.
      if (!packets) break;
      headerRead = true;
      listed = *packets;
    } else if (mediaData && headerRead && size > boxHeader) {
      if (listed > size - boxHeader) break;
      fragments.push_back({at + static_cast<std::size_t>(boxHeader), at + static_cast<std::size_t>(size), listed});
      headerRead = false;
    } else if (headerRead || !fragments.empty()) {
      break;
    }
    at += static_cast<std::size_t>(size);
  }
  return fragments;
}

struct ParametersFree {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};

// The audio of a file's leading fragments: the stream as its header declares it and the packets,
// each a whole AAC frame but perhaps the last.
struct FragmentAudio {
  std::unique_ptr<AVCodecParameters, ParametersFree> parameters;
  std::vector<std::unique_ptr<AVPacket, PacketFree>> packets;
  std::int64_t lastDuration = kAacFrameFrames;
  // The frames the packets hold after the encoder's priming, at most a part's.
  std::int64_t available = 0;
  // Where they begin in the part: the first packet's decode time. The writer's first packet
  // decodes at zero; later ones follow by whole AAC frames, so audio read from a later fragment
  // on (the ones before it damaged) sits where it was captured. Decoded without the packet before
  // it, the first packet's output is the priming the remux skips, whichever packet it is.
  std::int64_t leading = 0;
};

// Whether the stream's decoder configuration names AAC-LC: its first five bits, the audio object type.
bool isAacLowComplexity(const AVCodecParameters& parameters) {
  constexpr int kAacLowComplexityObjectType = 2;
  return parameters.extradata != nullptr && parameters.extradata_size >= 2 &&
         parameters.extradata[0] >> 3 == kAacLowComplexityObjectType;
}

// The largest AAC-LC frame a decoder takes, per channel.
constexpr int kMostAacFrameBytesPerChannel = 6'144 / 8;

// Whether the AAC decoder takes every packet without an error: what a changed or shifted byte of
// audio fails where the boxes around it are intact.
bool decodesWithoutError(const AVCodecParameters& parameters,
                         const std::vector<std::unique_ptr<AVPacket, PacketFree>>& packets) {
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (decoder == nullptr) return false;
  std::unique_ptr<AVCodecContext, CodecFree> context(avcodec_alloc_context3(decoder));
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!context || !frame || avcodec_parameters_to_context(context.get(), &parameters) < 0 ||
      avcodec_open2(context.get(), decoder, nullptr) < 0) {
    return false;
  }
  for (const auto& packet : packets) {
    if (avcodec_send_packet(context.get(), packet.get()) < 0) return false;
    for (;;) {
      const int received = avcodec_receive_frame(context.get(), frame.get());
      if (received == AVERROR(EAGAIN)) break;
      if (received < 0) return false;
    }
  }
  return true;
}

// The first `count` fragments of `written` as the demuxer reads them from those bytes alone,
// when they hold exactly what the writer wrote: one AAC-LC stream whose time scale is its sample
// rate, and in each fragment the packets its header lists, tiling its media data in order, each
// ending where an AAC frame can end (never on a zero byte: the end marker's bits are ones), each
// a whole frame after the one before, no more than a part holds, all of which the decoder takes.
// None otherwise: a crash's cut, a zeroed block or a changed byte anywhere in them. The length
// comes from the packets, never from timestamps alone.
std::optional<FragmentAudio> readFragments(std::span<const std::uint8_t> written,
                                           const std::vector<Fragment>& fragments, std::size_t count) {
  if (count == 0 || count > fragments.size()) return std::nullopt;
  MemoryFile source;
  source.bytes.assign(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(fragments[count - 1].end));
  // An empty box after them: a packet listed past the fragments' end reads into it and shows as
  // too long, where the end of the buffer would have cut it to fit.
  constexpr std::uint8_t kEmptyBox[] = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
  source.bytes.insert(source.bytes.end(), std::begin(kEmptyBox), std::end(kEmptyBox));
  auto readIO = makeMemoryIO(source, false);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::nullopt;
  raw->pb = readIO.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, InputClose> input(raw);
  if (input->nb_streams != 1) return std::nullopt;
  const AVStream* in = input->streams[0];
  const AVCodecParameters* declared = in->codecpar;
  const int rate = declared->sample_rate;
  const int channels = declared->ch_layout.nb_channels;
  if (declared->codec_type != AVMEDIA_TYPE_AUDIO || declared->codec_id != AV_CODEC_ID_AAC ||
      !isAacLowComplexity(*declared) || rate <= 0 || rate > 96'000 || channels < 1 || channels > 8 ||
      av_cmp_q(in->time_base, AVRational{1, rate}) != 0) {
    return std::nullopt;
  }
  // The last packet of a part starts before its 30 seconds end.
  const std::int64_t mostFrames = kLongestPartSeconds * rate;
  const std::int64_t mostPackets = (mostFrames + kEncoderDelayFrames - 1) / kAacFrameFrames + 1;

  FragmentAudio audio;
  std::size_t fragment = 0;
  std::size_t cursor = fragments[0].mediaStart;
  std::uint64_t inFragment = 0;  // its packets read so far
  for (;;) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    if (av_read_frame(input.get(), packet.get()) < 0) break;
    if (cursor == fragments[fragment].end) {
      if (inFragment != fragments[fragment].listed || ++fragment == count) return std::nullopt;
      cursor = fragments[fragment].mediaStart;
      inFragment = 0;
    }
    const AVPacket& read = *packet;
    if (read.stream_index != 0 || read.size <= 0 || read.size > kMostAacFrameBytesPerChannel * channels ||
        read.pos < 0 || static_cast<std::uint64_t>(read.pos) != cursor ||
        static_cast<std::size_t>(read.size) > fragments[fragment].end - cursor || read.data[read.size - 1] == 0 ||
        read.dts == AV_NOPTS_VALUE || static_cast<std::int64_t>(audio.packets.size()) == mostPackets) {
      return std::nullopt;
    }
    if (!audio.packets.empty() && read.dts - audio.packets.back()->dts != kAacFrameFrames) return std::nullopt;
    cursor += static_cast<std::size_t>(read.size);
    ++inFragment;
    audio.packets.push_back(std::move(packet));
  }
  if (fragment + 1 != count || cursor != fragments[fragment].end || inFragment != fragments[fragment].listed ||
      !decodesWithoutError(*declared, audio.packets)) {
    return std::nullopt;
  }
  const std::int64_t lastDuration = audio.packets.back()->duration;
  audio.lastDuration = lastDuration > 0 && lastDuration < kAacFrameFrames ? lastDuration : kAacFrameFrames;
  audio.leading = audio.packets.front()->dts;
  if (audio.leading < 0 || audio.leading % kAacFrameFrames != 0 || audio.leading >= mostFrames) return std::nullopt;
  const auto packets = static_cast<std::int64_t>(audio.packets.size());
  audio.available = std::min((packets - 1) * kAacFrameFrames + audio.lastDuration - kEncoderDelayFrames,
                             mostFrames - audio.leading);
  if (audio.available <= 0) return std::nullopt;
  audio.parameters.reset(avcodec_parameters_alloc());
  if (!audio.parameters || avcodec_parameters_copy(audio.parameters.get(), declared) < 0) return std::nullopt;
  return audio;
}

// The most leading fragments of `written` that read back whole: every fragment before the first
// damaged one. What damages one fragment shows in every longer run of them too, so the count is
// found by halving.
std::optional<FragmentAudio> readWholeFragments(std::span<const std::uint8_t> written) {
  const std::vector<Fragment> fragments = wholeFragments(written);
  std::optional<FragmentAudio> all = readFragments(written, fragments, fragments.size());
  if (all || fragments.size() < 2) return all;
  std::optional<FragmentAudio> best;
  std::size_t low = 0;  // a count known to read back (none trivially)
  std::size_t high = fragments.size();  // a count known not to
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    if (std::optional<FragmentAudio> read = readFragments(written, fragments, middle)) {
      best = std::move(read);
      low = middle;
    } else {
      high = middle;
    }
  }
  return best;
}

struct RemuxedFile {
  std::vector<std::uint8_t> bytes;
  std::int64_t frames = 0;
  std::int64_t leading = 0;
  int sampleRate = 0;
  int channels = 0;
};

// The audio of a part file as one ordinary M4A, its index at the end: the same AAC packets, none
// decoded or encoded again, the encoder's priming skipped by an edit list as when a file is
// written whole, and `frames` frames long (all the packets hold without it). None when no whole
// fragment holds audio, or `frames` does not fit the packets.
std::optional<RemuxedFile> remuxWholeFragments(std::span<const std::uint8_t> written, std::optional<std::int64_t> frames) {
  std::optional<FragmentAudio> audio = readWholeFragments(written);
  if (!audio) return std::nullopt;
  const std::int64_t available = audio->available;
  const std::int64_t target = frames.value_or(available);
  if (target <= 0 || target > available || target <= available - audio->lastDuration) return std::nullopt;
  const AVCodecParameters* parameters = audio->parameters.get();
  const int rate = parameters->sample_rate;
  const AVRational frameBase{1, rate};

  RemuxedFile remuxed;
  remuxed.frames = target;
  remuxed.leading = audio->leading;
  remuxed.sampleRate = rate;
  remuxed.channels = parameters->ch_layout.nb_channels;
  MemoryFile sink;
  {
    AVFormatContext* rawOutput = nullptr;
    check(avformat_alloc_output_context2(&rawOutput, nullptr, "ipod", nullptr), "M4A muxer");
    std::unique_ptr<AVFormatContext, OutputFree> output(rawOutput);
    auto writeIO = makeMemoryIO(sink, true);
    output->pb = writeIO.get();
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
    output->url = av_strdup("part.m4a");
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (out == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the stream");
    check(avcodec_parameters_copy(out->codecpar, parameters), "stream parameters");
    out->codecpar->codec_tag = 0;
    out->codecpar->initial_padding = static_cast<int>(kEncoderDelayFrames);
    out->codecpar->frame_size = static_cast<int>(kAacFrameFrames);
    out->time_base = frameBase;
    check(avformat_write_header(output.get(), nullptr), "write header");
    // Times as the encoder gave them: the first packet starts the priming before zero.
    std::int64_t start = -kEncoderDelayFrames;
    for (std::size_t index = 0; index < audio->packets.size(); ++index) {
      AVPacket* packet = audio->packets[index].get();
      const bool last = index + 1 == audio->packets.size();
      const std::int64_t duration = last ? target - start : kAacFrameFrames;
      packet->pts = av_rescale_q(start, frameBase, out->time_base);
      packet->dts = packet->pts;
      packet->duration = av_rescale_q(duration, frameBase, out->time_base);
      packet->pos = -1;
      packet->stream_index = out->index;
      start += duration;
      check(av_write_frame(output.get(), packet), "write packet");
    }
    check(av_write_trailer(output.get()), "write trailer");
    avio_flush(writeIO.get());
    check(writeIO->error, "flush");
  }
  remuxed.bytes = std::move(sink.bytes);
  return remuxed;
}

M4AFileDescription describeBytes(std::vector<std::uint8_t> bytes) {
  const auto byteCount = static_cast<std::int64_t>(bytes.size());
  MemoryFile source{std::move(bytes), 0};
  auto io = makeMemoryIO(source, false);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the reader");
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself.
  check(avformat_open_input(&raw, nullptr, nullptr, nullptr), "open file");
  std::unique_ptr<AVFormatContext, InputClose> input(raw);

  M4AFileDescription description;
  const AVDictionaryEntry* brand = av_dict_get(input->metadata, "major_brand", nullptr, 0);
  description.isMPEG4AudioFile = std::strcmp(input->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0 &&
                                 brand != nullptr && std::strcmp(brand->value, "M4A ") == 0;
  if (input->nb_streams == 1) {
    const AVCodecParameters* parameters = input->streams[0]->codecpar;
    description.isAAC = parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->codec_id == AV_CODEC_ID_AAC;
    description.sampleRate = parameters->sample_rate;
    description.channels = parameters->ch_layout.nb_channels;
  }
  description.byteCount = byteCount;
  return description;
}

}  // namespace

M4AFileDescription FfmpegM4AAudioFileCoder::describe(int fd, std::int64_t frames) {
  std::optional<RemuxedFile> remuxed = remuxWholeFragments(readWhole(fd), frames);
  if (!remuxed) throw M4AAudioCodingError("M4A coding: the file holds no whole fragment of that length");
  return describeBytes(std::move(remuxed->bytes));
}

std::optional<SpoolLeftoverAudio> FfmpegM4AAudioFileCoder::readLeftover(int fd) {
  try {
    const std::optional<RemuxedFile> remuxed = remuxWholeFragments(readWhole(fd), std::nullopt);
    if (!remuxed) return std::nullopt;
    return SpoolLeftoverAudio{remuxed->frames, remuxed->sampleRate, remuxed->channels, remuxed->leading};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> FfmpegM4AAudioFileCoder::remuxPart(std::span<const std::uint8_t> written,
                                                                             std::int64_t frames) {
  try {
    std::optional<RemuxedFile> remuxed = remuxWholeFragments(written, frames);
    if (!remuxed) return std::nullopt;
    return std::move(remuxed->bytes);
  } catch (const M4AAudioCodingError&) {
    return std::nullopt;
  }
}

}  // namespace lw
