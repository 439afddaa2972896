#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"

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

int readPacket(void* opaque, std::uint8_t* data, int size) {
  auto* target = static_cast<FileTarget*>(opaque);
  for (;;) {
    const ssize_t got = ::read(target->fd, data, static_cast<std::size_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      target->savedErrno = errno;
      return AVERROR(errno);
    }
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
  }
}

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

std::unique_ptr<AVIOContext, IOFree> makeIO(FileTarget& target, bool writable) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
  if (buffer == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the I/O buffer");
  AVIOContext* io = avio_alloc_context(buffer, kIOBufferSize, writable ? 1 : 0, &target,
                                       writable ? nullptr : readPacket, writable ? writePacket : nullptr, seekFile);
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
    io_ = makeIO(target_, true);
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
    checkIO(avformat_write_header(output_.get(), nullptr), "write header", target_);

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

M4AFileDescription FfmpegM4AAudioFileCoder::describe(int fd) {
  FileTarget target{fd};
  auto io = makeIO(target, false);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the reader");
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself.
  checkIO(avformat_open_input(&raw, nullptr, nullptr, nullptr), "open file", target);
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
  return description;
}

std::optional<SpoolLeftoverAudio> FfmpegM4AAudioFileCoder::readLeftover(int fd) {
  FileTarget target{fd};
  auto io = makeIO(target, false);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::nullopt;
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself. A file whose index never reached the
  // disk is refused here.
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, InputClose> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return std::nullopt;
  const AVCodecParameters* parameters = input->streams[stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0 ||
      avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    return std::nullopt;
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::nullopt;

  std::int64_t frames = 0;
  const auto drain = [&] {
    while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
      frames += frame->nb_samples;
      av_frame_unref(frame.get());
    }
  };
  // The first packet that cannot be read or decoded ends what the file holds.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const bool ours = packet->stream_index == stream;
    const int sent = ours ? avcodec_send_packet(codec.get(), packet.get()) : 0;
    av_packet_unref(packet.get());
    if (sent < 0) break;
    drain();
  }
  if (avcodec_send_packet(codec.get(), nullptr) >= 0) drain();
  if (frames <= 0 || codec->sample_rate <= 0) return std::nullopt;
  return SpoolLeftoverAudio{frames, codec->sample_rate};
}

}  // namespace lw
