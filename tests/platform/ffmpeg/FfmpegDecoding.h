#pragma once

// What FFmpeg's own demuxer and decoder read of a file the coder wrote or the spool sealed.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lw::test {

// What FFmpeg's own demuxer and decoder make of a file.
struct DecodedFile {
  std::string demuxer;
  std::string majorBrand;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = FF_PROFILE_UNKNOWN;
  int sampleRate = 0;
  int channels = 0;
  std::int64_t containerFrames = 0;  // the stream's duration, in samples
  std::vector<float> samples;
};

inline DecodedFile decode(const std::filesystem::path& file) {
  DecodedFile decoded;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("unreadable");
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closeInput(
      input, [](AVFormatContext* c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(input, nullptr) < 0 || input->nb_streams != 1) throw std::runtime_error("no stream");
  const AVStream* stream = input->streams[0];
  decoded.demuxer = input->iformat->name;
  if (const AVDictionaryEntry* brand = av_dict_get(input->metadata, "major_brand", nullptr, 0)) {
    decoded.majorBrand = brand->value;
  }
  decoded.codec = stream->codecpar->codec_id;
  decoded.sampleRate = stream->codecpar->sample_rate;
  decoded.channels = stream->codecpar->ch_layout.nb_channels;
  decoded.containerFrames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, decoded.sampleRate});

  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(decoder), [](AVCodecContext* c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(context.get(), stream->codecpar);
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) throw std::runtime_error("no decoder");
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  const auto drain = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
      // The decoder answers planar float; one channel is one plane.
      const auto* plane = reinterpret_cast<const float*>(frame->data[0]);
      decoded.samples.insert(decoded.samples.end(), plane, plane + frame->nb_samples);
    }
  };
  while (av_read_frame(input, packet.get()) >= 0) {
    avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    drain();
  }
  avcodec_send_packet(context.get(), nullptr);
  drain();
  decoded.profile = context->profile;
  return decoded;
}

}  // namespace lw::test
