/*
 * Plays a sine through a PipeWire output stream, working out each sample from the graph's clock
 * instead of counting the samples written so far. The constructor sets up loop, context, core and
 * stream in that order, and the destructor takes them down in reverse. From the connect on,
 * onProcess fills buffers on the real-time thread, reading the pitch and the stream pointer from
 * the shared State without a lock, so both are set beforehand and left alone while the stream
 * lives.
 */
#include "support/pipewire/GraphLockedTone.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace lw::test {
namespace {

constexpr std::int64_t kRate = 48'000;

}  // namespace

// PipeWire keeps raw pointers to this object, its listener and its events, so it has to stay at
// one address until the stream is destroyed.
struct GraphLockedTone::State {
  int hertz = 0;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_stream_events events{};

  // The real-time thread: no allocation, no lock.
  static void onProcess(void* data) {
    auto* self = static_cast<State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (buffer == nullptr) return;
    spa_data& plane = buffer->buffer->datas[0];
    pw_time time{};
    // The conversion below divides by the denominator alone, which holds only for a numerator of
    // 1. On failure the buffer is still queued, as a dequeued one would otherwise be lost to the
    // stream.
    if (plane.data == nullptr || pw_stream_get_time_n(self->stream, &time, sizeof time) != 0 || time.rate.num != 1 ||
        time.rate.denom == 0) {
      pw_stream_queue_buffer(self->stream, buffer);
      return;
    }
    const auto rate = static_cast<std::int64_t>(time.rate.denom);
    const auto capacity = static_cast<std::uint32_t>(plane.maxsize / sizeof(float));
    // A request of 0 means the server suggests no amount, and the buffer is filled. With room for
    // 2048 frames, a request of 1024 gives 1024 and a request of 0 gives 2048.
    const auto frames = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(capacity, buffer->requested > 0 ? buffer->requested : capacity));
    // Graph ticks become 48 kHz frames: at a graph rate of 44100, tick 44100 is frame 48000.
    const double first = static_cast<double>(time.ticks) * kRate / static_cast<double>(rate);
    auto* samples = static_cast<float*>(plane.data);
    for (std::uint32_t i = 0; i < frames; ++i) {
      samples[i] = static_cast<float>(kAmplitude * std::sin(phaseAt(self->hertz, first + i)));
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = sizeof(float);
    plane.chunk->size = frames * static_cast<std::uint32_t>(sizeof(float));
    pw_stream_queue_buffer(self->stream, buffer);
  }
};

double GraphLockedTone::phaseAt(int hertz, double frame) {
  // Whole seconds drop out exactly at a whole number of hertz.
  const double withinSecond = std::fmod(frame, static_cast<double>(kRate));
  // At 1000 Hz, frame 48012 leaves 12 within the second, a quarter of a cycle, so π/2. The frame
  // must not be negative, since fmod keeps the sign.
  return 2 * std::numbers::pi * std::fmod(hertz * withinSecond / kRate, 1.0);
}

GraphLockedTone::GraphLockedTone(const std::string& nodeName, const std::string& sink, int hertz)
    : state_(std::make_unique<State>()) {
  state_->hertz = hertz;
  pw_init(nullptr, nullptr);
  state_->loop = pw_thread_loop_new("lw-tone", nullptr);
  if (state_->loop == nullptr) throw std::runtime_error("cannot make the tone's loop");
  state_->context = pw_context_new(pw_thread_loop_get_loop(state_->loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (state_->context == nullptr || pw_thread_loop_start(state_->loop) < 0) {
    if (state_->context != nullptr) pw_context_destroy(state_->context);
    pw_thread_loop_destroy(state_->loop);
    throw std::runtime_error("cannot start the tone's loop");
  }
  // The loop's thread is running by now, so calls on the core and stream need its lock.
  pw_thread_loop_lock(state_->loop);
  state_->core = pw_context_connect(state_->context, nullptr, 0);
  if (state_->core != nullptr) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_NODE_NAME, nodeName.c_str(), nullptr);
    if (!sink.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink.c_str());
    state_->events.version = PW_VERSION_STREAM_EVENTS;
    state_->events.process = &State::onProcess;
    state_->stream = pw_stream_new(state_->core, nodeName.c_str(), props);
  }
  // Also reached when the core failed, as the stream then stays null. The unlock comes before the
  // stop, which joins the loop's thread and would deadlock with the lock held. The destructor does
  // not run after a throw here, hence the teardown by hand.
  if (state_->stream == nullptr) {
    pw_thread_loop_unlock(state_->loop);
    pw_thread_loop_stop(state_->loop);
    if (state_->core != nullptr) pw_core_disconnect(state_->core);
    pw_context_destroy(state_->context);
    pw_thread_loop_destroy(state_->loop);
    throw std::runtime_error("the tone cannot connect");
  }
  pw_stream_add_listener(state_->stream, &state_->listener, &state_->events, state_.get());
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  // The format lies in the stack buffer above, which has to last until pw_stream_connect has read
  // it.
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (!sink.empty()) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
  pw_stream_connect(state_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
  pw_thread_loop_unlock(state_->loop);
}

GraphLockedTone::~GraphLockedTone() {
  // Called without the lock because it joins the thread; the calls after it then have no loop
  // thread to race with.
  pw_thread_loop_stop(state_->loop);
  pw_stream_destroy(state_->stream);
  pw_core_disconnect(state_->core);
  pw_context_destroy(state_->context);
  pw_thread_loop_destroy(state_->loop);
}

}  // namespace lw::test
