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

// Sends one frame (none flushes) and writes every packet the encoder has ready.
void encodeAndWrite(AVCodecContext* codec, const AVFrame* frame, AVPacket* packet, AVFormatContext* output,
                    AVStream* stream, const FileTarget& target) {
  check(avcodec_send_frame(codec, frame), "send frame");
  for (;;) {
    const int received = avcodec_receive_packet(codec, packet);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    check(received, "receive packet");
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    checkIO(av_write_frame(output, packet), "write packet", target);
    av_packet_unref(packet);
  }
}

}  // namespace

std::vector<float> FfmpegM4AAudioFileCoder::resample(std::span<const float> input, std::int64_t inputRate,
                                                     std::int64_t outputRate, std::int64_t capacity) {
  const int inRate = toInt(inputRate, "input rate");
  const int outRate = toInt(outputRate, "output rate");
  const int inFrames = toInt(static_cast<std::int64_t>(input.size()), "input frame count");
  const int outCapacity = toInt(capacity, "output capacity");
  if (inRate == outRate) {
    return std::vector<float>(input.begin(), input.begin() + std::min(inFrames, outCapacity));
  }
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;  // this release takes the layouts as non-const
  SwrContext* raw = nullptr;
  check(swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outRate, &mono, AV_SAMPLE_FMT_FLT, inRate, 0, nullptr),
        "converter options");
  std::unique_ptr<SwrContext, SwrFree> converter(raw);
  check(swr_init(converter.get()), "converter");

  // The converter holds back the last frames for its filter. Zeros after the input push them
  // out, so the output reaches floor(frames × out ÷ in) even for a few input frames, where a
  // flush alone may give fewer; frames past the capacity (the padding's) are dropped, as a
  // fixed-size output buffer would drop them.
  const int padding = std::max(inRate / 50, 64);
  const std::vector<float> zeros(static_cast<std::size_t>(padding), 0.0F);
  const int room = outCapacity + outRate / 50 + 256;
  std::vector<float> output(static_cast<std::size_t>(room));
  int produced = 0;
  const auto convert = [&](const float* from, int frames, const char* step) {
    auto* out = reinterpret_cast<std::uint8_t*>(output.data() + produced);
    const auto* in = reinterpret_cast<const std::uint8_t*>(from);
    const int converted = swr_convert(converter.get(), &out, room - produced, from ? &in : nullptr, frames);
    check(converted, step);
    produced += converted;
  };
  // In slices: given a whole part at once, the converter allocates and zero-fills working
  // buffers the size of the part on every call; the output is the same either way.
  for (int at = 0; at < inFrames; at += kResampleSliceFrames) {
    convert(input.data() + at, std::min(kResampleSliceFrames, inFrames - at), "convert");
  }
  convert(zeros.data(), padding, "convert padding");
  convert(nullptr, 0, "flush converter");
  output.resize(static_cast<std::size_t>(std::min(produced, outCapacity)));
  return output;
}

void FfmpegM4AAudioFileCoder::write(int fd, std::span<const float> samples, const M4AEncoderSettings& settings) {
  if (settings.channels != 1) throw M4AAudioCodingError("M4A coding: only mono is written");
  const int rate = toInt(settings.sampleRate, "sample rate");
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (aac == nullptr) throw M4AAudioCodingError("M4A coding: no AAC encoder");

  AVFormatContext* rawOutput = nullptr;
  check(avformat_alloc_output_context2(&rawOutput, nullptr, "ipod", nullptr), "M4A muxer");
  std::unique_ptr<AVFormatContext, OutputFree> output(rawOutput);
  FileTarget target{fd};
  auto io = makeIO(target, true);
  output->pb = io.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The muxer warns unless the name it is given ends in ".m4a"; nothing is opened by it.
  output->url = av_strdup("part.m4a");

  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(aac));
  if (!codec) throw M4AAudioCodingError("M4A coding: no memory for the encoder");
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;  // planar and interleaved are the same for one channel
  codec->sample_rate = rate;
  codec->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  codec->bit_rate = settings.bitrate;
  codec->profile = FF_PROFILE_AAC_LOW;
  codec->time_base = AVRational{1, rate};
  // One step quieter: the encoder's closing statistics are no news, its errors still show.
  codec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
  if (output->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(codec.get(), aac, nullptr), "open encoder");

  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr) throw M4AAudioCodingError("M4A coding: no memory for the stream");
  check(avcodec_parameters_from_context(stream->codecpar, codec.get()), "stream parameters");
  stream->time_base = AVRational{1, rate};
  checkIO(avformat_write_header(output.get(), nullptr), "write header", target);

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!frame || !packet) throw M4AAudioCodingError("M4A coding: no memory for frames");
  const std::size_t frameSize = static_cast<std::size_t>(codec->frame_size);
  for (std::size_t at = 0; at < samples.size(); at += frameSize) {
    const std::size_t count = std::min(frameSize, samples.size() - at);
    av_frame_unref(frame.get());
    frame->nb_samples = static_cast<int>(count);
    frame->format = codec->sample_fmt;
    frame->sample_rate = rate;
    check(av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout), "frame layout");
    check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
    std::memcpy(frame->data[0], samples.data() + at, count * sizeof(float));
    frame->pts = static_cast<std::int64_t>(at);
    encodeAndWrite(codec.get(), frame.get(), packet.get(), output.get(), stream, target);
  }
  encodeAndWrite(codec.get(), nullptr, packet.get(), output.get(), stream, target);
  checkIO(av_write_trailer(output.get()), "write trailer", target);
  avio_flush(io.get());
  checkIO(io->error, "flush", target);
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

}  // namespace lw
