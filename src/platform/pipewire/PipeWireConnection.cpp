#include "platform/pipewire/PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "capture/CaptureErrors.h"

namespace lw {
namespace {

constexpr int kAnswerTimeoutSeconds = 5;

// The metadata values are small JSON objects such as {"name":"alsa_output.pci"}; only the name
// matters here.
std::optional<std::string> nameFromMetadataValue(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  std::size_t key = text.find("\"name\"");
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t colon = text.find(':', key + 6);
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t open = text.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::string name;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      name += text[++i];
    } else if (text[i] == '"') {
      return name;
    } else {
      name += text[i];
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseSerial(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

struct PipeWireConnection::State {
  struct Node {
    std::string name;
    std::optional<std::uint64_t> serial;
  };

  PipeWireConnection* owner = nullptr;
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  pw_metadata* metadata = nullptr;
  spa_hook metadataListener{};
  pw_core_events coreEvents{};
  pw_registry_events registryEvents{};
  pw_metadata_events metadataEvents{};

  std::map<std::uint32_t, Node> nodes;
  std::optional<std::uint32_t> metadataID;
  std::optional<std::string> sinkName;
  std::optional<std::string> sourceName;
  int doneSequence = -1;
  bool failed = false;

  static void onDone(void* data, std::uint32_t id, int sequence) {
    auto* state = static_cast<State*>(data);
    if (id != PW_ID_CORE) return;
    state->doneSequence = sequence;
    state->owner->signal();
  }

  static void onError(void* data, std::uint32_t id, int, int, const char*) {
    auto* state = static_cast<State*>(data);
    // An error on the core itself (the server went away, or refused us) ends the connection.
    if (id != PW_ID_CORE) return;
    state->failed = true;
    state->owner->signal();
  }

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* state = static_cast<State*>(data);
    if (props == nullptr) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
      if (name == nullptr) return;
      state->nodes[id] = Node{name, parseSerial(spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL))};
      state->owner->signal();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && state->metadata == nullptr) {
      const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
      if (name == nullptr || std::strcmp(name, "default") != 0) return;
      state->metadata = static_cast<pw_metadata*>(
          pw_registry_bind(state->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (state->metadata == nullptr) return;
      state->metadataID = id;
      pw_metadata_add_listener(state->metadata, &state->metadataListener, &state->metadataEvents, state);
    }
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* state = static_cast<State*>(data);
    state->nodes.erase(id);
    if (state->metadataID == id) {
      state->dropMetadata();
      state->sinkName.reset();
      state->sourceName.reset();
    }
    state->owner->signal();
  }

  static int onProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* state = static_cast<State*>(data);
    if (subject != PW_ID_CORE) return 0;
    if (key == nullptr) {
      // All properties were cleared.
      state->sinkName.reset();
      state->sourceName.reset();
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
      state->sinkName = nameFromMetadataValue(value);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
      state->sourceName = nameFromMetadataValue(value);
    }
    state->owner->signal();
    return 0;
  }

  void dropMetadata() {
    if (metadata == nullptr) return;
    spa_hook_remove(&metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    metadata = nullptr;
    metadataID.reset();
  }

  std::optional<std::uint64_t> serialOf(const std::optional<std::string>& name) const {
    if (!name) return std::nullopt;
    for (const auto& [id, node] : nodes) {
      if (node.name == *name) return node.serial ? node.serial : std::optional<std::uint64_t>(id);
    }
    return std::nullopt;
  }
};

PipeWireConnection::PipeWireConnection() : state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->coreEvents.version = PW_VERSION_CORE_EVENTS;
  state_->coreEvents.done = &State::onDone;
  state_->coreEvents.error = &State::onError;
  state_->registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
  state_->registryEvents.global = &State::onGlobal;
  state_->registryEvents.global_remove = &State::onGlobalRemove;
  state_->metadataEvents.version = PW_VERSION_METADATA_EVENTS;
  state_->metadataEvents.property = &State::onProperty;
}

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect() {
  pw_init(nullptr, nullptr);
  std::unique_ptr<PipeWireConnection> connection(new PipeWireConnection());
  connection->loop_ = pw_thread_loop_new("lw-pipewire", nullptr);
  if (connection->loop_ == nullptr) throw CoreAudioStatusError(-errno, "cannot make an audio server loop");
  connection->context_ = pw_context_new(pw_thread_loop_get_loop(connection->loop_), nullptr, 0);
  if (connection->context_ == nullptr) throw CoreAudioStatusError(-errno, "cannot make an audio server context");
  if (pw_thread_loop_start(connection->loop_) < 0) throw CoreAudioStatusError(-EIO, "cannot start the audio server loop");

  pw_thread_loop_lock(connection->loop_);
  State& state = *connection->state_;
  connection->core_ = pw_context_connect(connection->context_, nullptr, 0);
  if (connection->core_ == nullptr) {
    int error = errno;
    pw_thread_loop_unlock(connection->loop_);
    throw CoreAudioStatusError(-error, std::string("no audio server: cannot connect to PipeWire: ") + std::strerror(error));
  }
  pw_core_add_listener(connection->core_, &state.coreListener, &state.coreEvents, &state);
  state.registry = pw_core_get_registry(connection->core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(state.registry, &state.registryListener, &state.registryEvents, &state);
  // Two round trips: the first lists the globals and binds the metadata, the second brings the
  // metadata's properties.
  bool answered = true;
  for (int round = 0; round < 2 && answered; ++round) {
    int sequence = pw_core_sync(connection->core_, PW_ID_CORE, 0);
    answered = connection->waitLocked([&state, sequence] { return state.doneSequence >= sequence; },
                                      kAnswerTimeoutSeconds);
  }
  bool failed = state.failed;
  pw_thread_loop_unlock(connection->loop_);
  if (failed) throw CoreAudioStatusError(-ECONNRESET, "no audio server: PipeWire closed the connection");
  if (!answered) throw CoreAudioStatusError(-ETIMEDOUT, "no audio server: PipeWire did not answer");
  return connection;
}

PipeWireConnection::~PipeWireConnection() {
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  // The loop's thread has ended: nothing calls back any more.
  state_->dropMetadata();
  if (state_->registry != nullptr) {
    spa_hook_remove(&state_->registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(state_->registry));
  }
  if (core_ != nullptr) {
    spa_hook_remove(&state_->coreListener);
    pw_core_disconnect(core_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

PipeWireConnection::Defaults PipeWireConnection::defaults() const {
  pw_thread_loop_lock(loop_);
  Defaults defaults;
  defaults.sinkName = state_->sinkName;
  defaults.sourceName = state_->sourceName;
  defaults.sinkSerial = state_->serialOf(state_->sinkName);
  defaults.sourceSerial = state_->serialOf(state_->sourceName);
  pw_thread_loop_unlock(loop_);
  return defaults;
}

bool PipeWireConnection::isConnected() const {
  pw_thread_loop_lock(loop_);
  bool connected = !state_->failed;
  pw_thread_loop_unlock(loop_);
  return connected;
}

bool PipeWireConnection::waitLocked(const std::function<bool()>& done, int seconds) {
  struct timespec deadline {};
  pw_thread_loop_get_time(loop_, &deadline, static_cast<std::int64_t>(seconds) * SPA_NSEC_PER_SEC);
  while (!done()) {
    if (state_->failed) return done();
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return done();
  }
  return true;
}

void PipeWireConnection::signal() { pw_thread_loop_signal(loop_, false); }

}  // namespace lw
