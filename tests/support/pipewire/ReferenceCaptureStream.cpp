#include "support/pipewire/ReferenceCaptureStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <utility>

namespace lw::test {
namespace {

constexpr std::int64_t kStreamRate = 48'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// A lag made up within this is lateness, not loss.
constexpr std::int64_t kRecoveryNanoseconds = 500'000'000;
// Room for cycles as short as a millisecond.
constexpr std::int64_t kCyclesPerSecond = 1'000;

std::int64_t framesToNanoseconds(std::int64_t frames) { return frames * kNanosecondsPerSecond / kStreamRate; }

// One callback: the graph cycle's time and the audio it brought.
struct Cycle {
  std::int64_t now = 0;
  std::int64_t frames = 0;
  // All it heard in the cycle, when that was silence.
  std::int64_t silentFrames = 0;
};

}  // namespace

struct ReferenceCaptureStream::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_stream_events events{};
  // Written by the stream's real-time thread only while counting, read once counting stopped:
  // entries below `count` are complete.
  std::vector<Cycle> cycles;
  std::atomic<bool> counting{false};
  std::atomic<std::size_t> count{0};
  bool started = false;
  double silentEnergy = 0;
  // The last buffer of audio, to know it when the converter hands it over again.
  std::vector<float> last;
  std::uint32_t lastFrames = 0;

  bool repeats(const float* samples, std::uint32_t n) {
    if (n > last.size()) return false;
    const bool same = n == lastFrames && std::equal(samples, samples + n, last.begin()) &&
                      std::any_of(samples, samples + n, [](float sample) { return sample != 0.0f; });
    if (!same) {
      std::copy_n(samples, n, last.data());
      lastFrames = n;
    }
    return same;
  }

  // The real-time thread: no allocation, no lock.
  static void onProcess(void* data) {
    auto* self = static_cast<State*>(data);
    std::int64_t frames = 0;
    // What it heard, fillers and repeats too: the silence it tells is what played.
    std::int64_t heard = 0;
    double energy = 0;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream)) {
      const spa_buffer* spa = buffer->buffer;
      if (spa->n_datas > 0 && spa->datas[0].chunk != nullptr) {
        const spa_data& plane = spa->datas[0];
        const std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
        const std::uint32_t n = std::min(plane.chunk->size, plane.maxsize - offset) / sizeof(float);
        const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(plane.data) + offset);
        // A filler the converter marks empty, or a buffer it hands over again, is no audio that
        // came: counted as the recording counts it.
        if (plane.data != nullptr) {
          heard += n;
          for (std::uint32_t i = 0; i < n; ++i) energy += static_cast<double>(samples[i]) * samples[i];
          if ((plane.chunk->flags & SPA_CHUNK_FLAG_EMPTY) == 0 && !self->repeats(samples, n)) frames += n;
        }
      }
      pw_stream_queue_buffer(self->stream, buffer);
    }
    if (!self->counting.load(std::memory_order_acquire)) return;
    pw_time time{};
    if (pw_stream_get_time_n(self->stream, &time, sizeof time) != 0 || time.now <= 0) return;
    const std::size_t n = self->count.load(std::memory_order_relaxed);
    if (n >= self->cycles.size()) return;
    const bool silent = heard > 0 && energy < self->silentEnergy * static_cast<double>(heard);
    self->cycles[n] = Cycle{time.now, frames, silent ? heard : 0};
    self->count.store(n + 1, std::memory_order_release);
  }
};

ReferenceCaptureStream::ReferenceCaptureStream(const std::string& target, bool sinkMonitor, int maximumSeconds,
                                               double toneLevel)
    : state_(std::make_unique<State>()) {
  // Under half the tone's RMS.
  state_->silentEnergy = toneLevel * toneLevel / 4;
  state_->cycles.resize(static_cast<std::size_t>(std::max(1, maximumSeconds)) * kCyclesPerSecond);
  state_->last.resize(16'384);
  pw_init(nullptr, nullptr);
  state_->loop = pw_thread_loop_new("lw-reference", nullptr);
  if (state_->loop == nullptr) throw std::runtime_error("cannot make the reference client's loop");
  state_->context = pw_context_new(pw_thread_loop_get_loop(state_->loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (state_->context == nullptr || pw_thread_loop_start(state_->loop) < 0) {
    if (state_->context != nullptr) pw_context_destroy(state_->context);
    pw_thread_loop_destroy(state_->loop);
    throw std::runtime_error("cannot start the reference client's loop");
  }
  pw_thread_loop_lock(state_->loop);
  state_->core = pw_context_connect(state_->context, nullptr, 0);
  if (state_->core != nullptr) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
    if (sinkMonitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    state_->events.version = PW_VERSION_STREAM_EVENTS;
    state_->events.process = &State::onProcess;
    state_->stream = pw_stream_new(state_->core, "reference", props);
  }
  if (state_->stream == nullptr) {
    pw_thread_loop_unlock(state_->loop);
    pw_thread_loop_stop(state_->loop);
    if (state_->core != nullptr) pw_core_disconnect(state_->core);
    pw_context_destroy(state_->context);
    pw_thread_loop_destroy(state_->loop);
    throw std::runtime_error("the reference client cannot connect");
  }
  pw_stream_add_listener(state_->stream, &state_->listener, &state_->events, state_.get());
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kStreamRate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(state_->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                 PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  pw_thread_loop_unlock(state_->loop);
}

ReferenceCaptureStream::~ReferenceCaptureStream() {
  state_->counting.store(false, std::memory_order_release);
  pw_thread_loop_stop(state_->loop);
  pw_stream_destroy(state_->stream);
  pw_core_disconnect(state_->core);
  pw_context_destroy(state_->context);
  pw_thread_loop_destroy(state_->loop);
}

void ReferenceCaptureStream::startCounting() {
  if (state_->started) throw std::logic_error("a reference stream counts once");
  state_->started = true;
  state_->counting.store(true, std::memory_order_release);
}

ReferenceCaptureStream::Counted ReferenceCaptureStream::stopCounting() {
  state_->counting.store(false, std::memory_order_release);
  const std::size_t n = state_->count.load(std::memory_order_acquire);
  const std::vector<Cycle>& cycles = state_->cycles;
  Counted counted;
  if (n < 2) return counted;
  for (std::size_t i = 0; i < n;) {
    if (cycles[i].silentFrames == 0) {
      ++i;
      continue;
    }
    std::int64_t silent = 0;
    for (; i < n && cycles[i].silentFrames > 0; ++i) silent += cycles[i].silentFrames;
    counted.silences.push_back(silent);
  }

  // The deficit at each cycle: the time since the first cycle less the audio received before
  // this one. It grows by audio that never came, and for a while by lateness that is made up.
  std::vector<std::int64_t> deficit(n);
  std::int64_t frames = 0;
  for (std::size_t i = 0; i < n; ++i) {
    deficit[i] = (cycles[i].now - cycles[0].now) - framesToNanoseconds(frames);
    frames += cycles[i].frames;
    if (i + 1 < n && cycles[i].frames > 0) {
      counted.largestCycle =
          std::max(counted.largestCycle, std::chrono::nanoseconds(framesToNanoseconds(cycles[i].frames)));
    }
  }
  // What the deficit never falls below over the next half second is lost: the least of a window
  // that slides forward, kept in a queue of candidates.
  std::vector<std::int64_t> floor(n);
  std::deque<std::size_t> window;
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (next < n && cycles[next].now <= cycles[i].now + kRecoveryNanoseconds) {
      while (!window.empty() && deficit[window.back()] >= deficit[next]) window.pop_back();
      window.push_back(next++);
    }
    while (window.front() < i) window.pop_front();
    floor[i] = deficit[window.front()];
  }
  // Steps of the floor of at least half a cycle are losses; it falls only where audio ran ahead
  // of time, which lowers the baseline.
  std::int64_t baseline = floor[0];
  std::int64_t cycle = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (cycles[i - 1].frames > 0) cycle = framesToNanoseconds(cycles[i - 1].frames);
    const std::int64_t lost = floor[i] - baseline;
    if (cycle > 0 && lost > cycle / 2) {
      // The floor steps at the cycle whose audio came after the stretch that never did.
      counted.losses.push_back(Loss{std::chrono::nanoseconds(cycles[i].now - lost), std::chrono::nanoseconds(lost)});
      baseline = floor[i];
    } else if (floor[i] < baseline) {
      baseline = floor[i];
    }
  }
  return counted;
}

}  // namespace lw::test
