#include "platform/pipewire/PipeWireCaptureStreamAPI.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureErrors.h"
#include "capture/CaptureStreamClock.h"

namespace lw {
namespace {

constexpr int kStreamTimeoutSeconds = 5;
// The largest buffer that can wait for the stream's next call; any quantum a desktop runs fits.
constexpr std::size_t kHeldFrames = 16'384;

}  // namespace

std::shared_ptr<PipeWireConnection> PipeWireCaptureConnections::connectionFollowing(PipeWireConnection::Follow follow) {
  if (sharing_ == Sharing::perStream) return PipeWireConnection::connect(follow, PipeWireConnection::Processing::audio);
  std::lock_guard lock(mutex_);
  std::weak_ptr<PipeWireConnection>& slot = open_[follow];
  if (std::shared_ptr<PipeWireConnection> open = slot.lock(); open && open->isConnected()) return open;
  std::shared_ptr<PipeWireConnection> made = PipeWireConnection::connect(follow, PipeWireConnection::Processing::audio);
  slot = made;
  return made;
}

struct PipeWireCaptureStreamAPI::Stream {
  PipeWireConnection* connection = nullptr;
  std::shared_ptr<CaptureInput> input;
  // Set before the gate opens and used only while it is open: the real-time thread never sees
  // it change.
  CaptureStreamClock clock{1};
  // A buffer the clock cannot place until the stream's next call, copied out so that the stream
  // gets its buffer back at once. Allocated at open.
  std::vector<float> held;
  std::uint32_t heldFrames = 0;
  // The last buffer of audio, to know it when a converter that fell behind hands it over again.
  // Allocated at open.
  std::vector<float> last;
  std::uint32_t lastFrames = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_stream_events events{};
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  // The graph's position, shared with the server: set on the real-time thread, read there only.
  const spa_io_position* position = nullptr;
  std::optional<CaptureStreamFormat> format;

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Stream*>(data);
    self->state = state;
    self->connection->signal();
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Stream*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    CaptureStreamFormat format;
    format.sampleRate = info.rate;
    format.channels = info.channels;
    format.float32 = info.format == SPA_AUDIO_FORMAT_F32;
    self->format = format;
    self->connection->signal();
  }

  // The server's real-time thread.
  static void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto* self = static_cast<Stream*>(data);
    if (id == SPA_IO_Position) self->position = size >= sizeof(spa_io_position) ? static_cast<const spa_io_position*>(area) : nullptr;
  }

  // The server's real-time thread: no lock, no allocation, no log.
  static void onProcess(void* data) {
    auto* self = static_cast<Stream*>(data);
    const CaptureStreamClock::Cycle cycle = self->currentCycle();
    // Every buffer that is ready, not only the first: one left behind keeps the server from
    // writing the next cycle, and that cycle's audio is lost.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream)) self->take(buffer, cycle);
  }

  // Where the graph is in this call: its position and the cycle's host time.
  CaptureStreamClock::Cycle currentCycle() const {
    CaptureStreamClock::Cycle cycle;
    pw_time time{};
    if (pw_stream_get_time_n(stream, &time, sizeof time) == 0) {
      cycle.ticks = time.ticks;
      if (time.rate.num == 1) cycle.rate = time.rate.denom;
      if (position != nullptr && position->clock.rate.num == time.rate.num && position->clock.rate.denom == time.rate.denom) {
        cycle.duration = position->clock.duration;
      }
      if (time.now > 0) cycle.hostTime = static_cast<std::uint64_t>(time.now);
    }
    if (cycle.hostTime == 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      cycle.hostTime = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    }
    return cycle;
  }

  void deliverHeld(const CaptureStreamClock::Cycle& cycle, bool fillerFollows) {
    const CaptureStreamClock::Stamp stamp = clock.release(cycle, fillerFollows);
    deliver(held.data(), heldFrames, stamp);
  }

  void deliver(const float* samples, std::uint32_t frames, const CaptureStreamClock::Stamp& stamp) {
    CaptureCallbackTiming timing;
    timing.sampleTime = static_cast<double>(stamp.sampleTime);
    timing.hostTime = stamp.hostTime;
    input->deliver(samples, frames, timing);
  }

  // Whether the buffer is the last one's audio over again, bit for bit: no sound does that but
  // digital silence, and the converter does it for a cycle it lost. Otherwise keeps it as the last.
  bool repeats(const float* samples, std::uint32_t frames) {
    if (frames > last.size()) return false;
    const bool same = frames == lastFrames && std::equal(samples, samples + frames, last.begin()) &&
                      std::any_of(samples, samples + frames, [](float sample) { return sample != 0.0f; });
    if (!same) {
      std::copy_n(samples, frames, last.data());
      lastFrames = frames;
    }
    return same;
  }

  void take(pw_buffer* buffer, const CaptureStreamClock::Cycle& cycle) {
    const spa_buffer* spa = buffer->buffer;
    if (input->gate().isOpen() && spa->n_datas > 0 && spa->datas[0].data != nullptr && spa->datas[0].chunk != nullptr) {
      const spa_data& plane = spa->datas[0];
      std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
      std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
      const auto frames = size / static_cast<std::uint32_t>(sizeof(float));
      const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(plane.data) + offset);
      if (frames > 0) {
        const bool filler = (plane.chunk->flags & SPA_CHUNK_FLAG_EMPTY) != 0 || repeats(samples, frames);
        // A buffer that waited is placed first, by what came after it.
        if (clock.holding()) deliverHeld(cycle, filler);
        const CaptureStreamClock::Decision decision = clock.stamp(frames, cycle, filler, frames <= held.size());
        switch (decision.kind) {
          case CaptureStreamClock::Decision::Kind::place:
            deliver(samples, frames, decision.stamp);
            break;
          case CaptureStreamClock::Decision::Kind::hold:
            std::copy_n(samples, frames, held.data());
            heldFrames = frames;
            break;
          case CaptureStreamClock::Decision::Kind::drop:
            break;
        }
      }
    }
    pw_stream_queue_buffer(stream, buffer);
  }
};

PipeWireCaptureStreamAPI::PipeWireCaptureStreamAPI(std::shared_ptr<PipeWireCaptureConnections> connections)
    : connections_(std::move(connections)) {}

PipeWireCaptureStreamAPI::~PipeWireCaptureStreamAPI() { close(); }

CaptureStreamFormat PipeWireCaptureStreamAPI::open(const CaptureStreamRequest& request,
                                                   std::shared_ptr<CaptureInput> input) {
  close();
  const bool monitor = request.source == CaptureStreamRequest::Source::defaultOutputMonitor;
  const bool application = request.source == CaptureStreamRequest::Source::applicationOutput;
  connection_ = connections_->connectionFollowing(application ? PipeWireConnection::Follow::playbackStreams
                                                             : PipeWireConnection::Follow::defaults);
  // A device by its name; an application's stream by its serial, since every stream of one
  // program carries the same node name.
  std::string target;
  if (application) {
    std::optional<PipeWireConnection::PlaybackStream> playback = connection_->playbackStreamOf(request.processIDs);
    if (!playback) {
      close();
      throw AudioServerError(-ESRCH, "the application plays no audio");
    }
    target = std::to_string(playback->serial);
  } else {
    PipeWireConnection::Defaults defaults = connection_->defaults();
    const std::optional<std::string>& name = monitor ? defaults.sinkName : defaults.sourceName;
    const std::optional<std::uint64_t>& serial = monitor ? defaults.sinkSerial : defaults.sourceSerial;
    if (!name || !serial) {
      close();
      throw AudioServerError(-ENODEV, monitor ? "no default output device" : "no default input device");
    }
    target = *name;
  }

  stream_ = std::make_unique<Stream>();
  stream_->connection = connection_.get();
  stream_->input = std::move(input);
  stream_->events.version = PW_VERSION_STREAM_EVENTS;
  stream_->events.state_changed = &Stream::onStateChanged;
  stream_->events.param_changed = &Stream::onParamChanged;
  stream_->events.process = &Stream::onProcess;
  stream_->events.io_changed = &Stream::onIoChanged;

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_APP_NAME, "Lumenwarden Companion", PW_KEY_NODE_DONT_RECONNECT,
                                           "true", PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
  if (!request.nodeName.empty()) pw_properties_set(props, PW_KEY_NODE_NAME, request.nodeName.c_str());
  if (!request.nodeDescription.empty()) pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, request.nodeDescription.c_str());
  if (monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  // A quantum of at most 1,024 frames (about 21 ms at 48 kHz) keeps each buffer inside one queue
  // slot and the drain worker's passes short; larger buffers would be split all the same.
  if (request.maximumFrames > 0) {
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%lld", std::min(request.maximumFrames, CaptureStreamRequest::kLargestRequestedFrames),
                       static_cast<long long>(request.sampleRate));
  }

  pw_thread_loop_lock(connection_->loop());
  const char* streamName = application ? "application" : monitor ? "system mix" : "microphone";
  stream_->stream = pw_stream_new(connection_->core(), streamName, props);
  if (stream_->stream == nullptr) {
    int error = errno;
    pw_thread_loop_unlock(connection_->loop());
    close();
    throw AudioServerError(-error, "cannot make a capture stream");
  }
  pw_stream_add_listener(stream_->stream, &stream_->listener, &stream_->events, stream_.get());

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<std::uint32_t>(request.sampleRate);
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
  // Connected active: an inactive stream is not linked, so no format would be agreed. Until the
  // capturer opens its gate, what arrives is not queued.
  int result = pw_stream_connect(stream_->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
  bool agreed = result >= 0 && connection_->waitLocked(
                                   [this] { return stream_->format.has_value() || stream_->state == PW_STREAM_STATE_ERROR; },
                                   kStreamTimeoutSeconds);
  std::optional<CaptureStreamFormat> format = stream_->format;
  pw_thread_loop_unlock(connection_->loop());
  if (result < 0 || !agreed || !format) {
    close();
    throw AudioServerError(result < 0 ? result : -ETIMEDOUT, "the audio server agreed no capture format");
  }
  // The gate is still closed: the real-time thread does not read the clock yet.
  stream_->clock = CaptureStreamClock(static_cast<std::int64_t>(format->sampleRate));
  stream_->held.assign(kHeldFrames, 0.0f);
  stream_->last.assign(kHeldFrames, 0.0f);
  return *format;
}

std::int32_t PipeWireCaptureStreamAPI::start() {
  if (!stream_) return -EBADF;
  pw_thread_loop_lock(connection_->loop());
  int result = pw_stream_set_active(stream_->stream, true);
  bool streaming = result >= 0 && connection_->waitLocked(
                                      [this] {
                                        return stream_->state == PW_STREAM_STATE_STREAMING ||
                                               stream_->state == PW_STREAM_STATE_ERROR;
                                      },
                                      kStreamTimeoutSeconds);
  bool running = stream_->state == PW_STREAM_STATE_STREAMING;
  pw_thread_loop_unlock(connection_->loop());
  if (result < 0) return result;
  if (!streaming) return -ETIMEDOUT;
  return running ? 0 : -EIO;
}

void PipeWireCaptureStreamAPI::close() noexcept {
  if (stream_ && stream_->stream != nullptr) {
    pw_thread_loop_lock(connection_->loop());
    spa_hook_remove(&stream_->listener);
    // Once destroyed, the real-time thread no longer calls the stream back.
    pw_stream_destroy(stream_->stream);
    pw_thread_loop_unlock(connection_->loop());
  }
  stream_.reset();
  connection_.reset();
}

}  // namespace lw
