#include "platform/pipewire/PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdint>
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

std::optional<std::int32_t> parseProcessID(const char* text) {
  std::optional<std::uint64_t> value = parseSerial(text);
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return std::string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

struct PipeWireConnection::State {
  struct Node {
    std::string name;
    std::optional<std::uint64_t> serial;
    std::string mediaClass;
  };
  struct Link {
    std::uint32_t outputNode = 0;
    std::uint32_t inputNode = 0;
  };
  // An application's capture or playback stream, bound to learn its state and its application's
  // properties, which the registry does not announce.
  struct CaptureStream {
    State* state = nullptr;
    bool playback = false;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool running = false;
    std::optional<std::int32_t> processID;
    std::optional<std::uint32_t> clientID;
    std::optional<std::string> applicationName;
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
  pw_node_events nodeEvents{};

  bool followCaptureStreams = false;
  bool followPlaybackStreams = false;
  std::function<void()> onChange;
  std::map<std::uint32_t, Node> nodes;
  std::map<std::uint32_t, Link> links;
  // Each client's process id as the server found it on the socket (pipewire.sec.pid): what a
  // client says of itself could name another process, this one cannot.
  std::map<std::uint32_t, std::optional<std::int32_t>> clientProcessIDs;
  std::map<std::uint32_t, std::unique_ptr<CaptureStream>> captureStreams;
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
    state->changed();
  }

  void changed() {
    owner->signal();
    if (onChange) onChange();
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* stream = static_cast<CaptureStream*>(data);
    if (info == nullptr) return;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) stream->running = info->state == PW_NODE_STATE_RUNNING;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
      stream->processID = parseProcessID(spa_dict_lookup(info->props, PW_KEY_APP_PROCESS_ID));
      std::optional<std::uint64_t> client = parseSerial(spa_dict_lookup(info->props, PW_KEY_CLIENT_ID));
      stream->clientID = client ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*client)) : std::nullopt;
      const char* name = spa_dict_lookup(info->props, PW_KEY_APP_NAME);
      stream->applicationName = name != nullptr && *name != '\0' ? std::optional<std::string>(name) : std::nullopt;
    }
    stream->state->changed();
  }

  void followCaptureStream(std::uint32_t id, bool playback) {
    auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (proxy == nullptr) return;
    auto stream = std::make_unique<CaptureStream>();
    stream->state = this;
    stream->playback = playback;
    stream->proxy = proxy;
    pw_node_add_listener(reinterpret_cast<pw_node*>(proxy), &stream->listener, &nodeEvents, stream.get());
    captureStreams[id] = std::move(stream);
  }

  void dropCaptureStream(std::uint32_t id) {
    auto found = captureStreams.find(id);
    if (found == captureStreams.end()) return;
    spa_hook_remove(&found->second->listener);
    pw_proxy_destroy(found->second->proxy);
    captureStreams.erase(found);
  }

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* state = static_cast<State*>(data);
    if (props == nullptr) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
      if (name == nullptr) return;
      const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
      state->nodes[id] = Node{name, parseSerial(spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL)),
                              mediaClass != nullptr ? mediaClass : ""};
      if (state->followCaptureStreams && state->nodes[id].mediaClass == "Stream/Input/Audio") {
        state->followCaptureStream(id, false);
      } else if (state->followPlaybackStreams && state->nodes[id].mediaClass == "Stream/Output/Audio") {
        state->followCaptureStream(id, true);
      }
      state->changed();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0 &&
               (state->followCaptureStreams || state->followPlaybackStreams)) {
      std::optional<std::int32_t> pid = parseProcessID(spa_dict_lookup(props, PW_KEY_SEC_PID));
      state->clientProcessIDs[id] = pid;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0 && state->followCaptureStreams) {
      std::optional<std::uint64_t> output = parseSerial(spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE));
      std::optional<std::uint64_t> input = parseSerial(spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE));
      if (!output || !input) return;
      state->links[id] = Link{static_cast<std::uint32_t>(*output), static_cast<std::uint32_t>(*input)};
      state->changed();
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
    state->links.erase(id);
    state->clientProcessIDs.erase(id);
    state->dropCaptureStream(id);
    if (state->metadataID == id) {
      state->dropMetadata();
      state->sinkName.reset();
      state->sourceName.reset();
    }
    state->changed();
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

  // What the server saw on the client's socket before what the stream says of itself.
  std::optional<std::int32_t> processOf(const CaptureStream& stream) const {
    if (stream.clientID) {
      auto client = clientProcessIDs.find(*stream.clientID);
      if (client != clientProcessIDs.end() && client->second) return client->second;
    }
    return stream.processID;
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
  state_->nodeEvents.version = PW_VERSION_NODE_EVENTS;
  state_->nodeEvents.info = &State::onNodeInfo;
}

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(Follow follow, Processing processing) {
  pw_init(nullptr, nullptr);
  std::unique_ptr<PipeWireConnection> connection(new PipeWireConnection());
  connection->state_->followCaptureStreams = follow == Follow::captureStreams;
  connection->state_->followPlaybackStreams = follow == Follow::playbackStreams;
  connection->loop_ = pw_thread_loop_new("lw-pipewire", nullptr);
  if (connection->loop_ == nullptr) throw AudioServerError(-errno, "cannot make an audio server loop");
  // The real-time client configuration raises the processing thread's priority (through the
  // desktop's RealtimeKit where the process may not do it itself) and falls back to an ordinary
  // thread where neither is allowed.
  pw_properties* properties =
      processing == Processing::audio ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr) : nullptr;
  connection->context_ = pw_context_new(pw_thread_loop_get_loop(connection->loop_), properties, 0);
  if (connection->context_ == nullptr) throw AudioServerError(-errno, "cannot make an audio server context");
  if (pw_thread_loop_start(connection->loop_) < 0) throw AudioServerError(-EIO, "cannot start the audio server loop");

  pw_thread_loop_lock(connection->loop_);
  State& state = *connection->state_;
  connection->core_ = pw_context_connect(connection->context_, nullptr, 0);
  if (connection->core_ == nullptr) {
    int error = errno;
    pw_thread_loop_unlock(connection->loop_);
    throw AudioServerError(-error, std::string("no audio server: cannot connect to PipeWire: ") + std::strerror(error));
  }
  pw_core_add_listener(connection->core_, &state.coreListener, &state.coreEvents, &state);
  state.registry = pw_core_get_registry(connection->core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(state.registry, &state.registryListener, &state.registryEvents, &state);
  // Two round trips: the first lists the globals and binds the metadata and the capture streams,
  // the second brings their properties.
  bool answered = true;
  for (int round = 0; round < 2 && answered; ++round) {
    int sequence = pw_core_sync(connection->core_, PW_ID_CORE, 0);
    answered = connection->waitLocked([&state, sequence] { return state.doneSequence >= sequence; },
                                      kAnswerTimeoutSeconds);
  }
  bool failed = state.failed;
  pw_thread_loop_unlock(connection->loop_);
  if (failed) throw AudioServerError(-ECONNRESET, "no audio server: PipeWire closed the connection");
  if (!answered) throw AudioServerError(-ETIMEDOUT, "no audio server: PipeWire did not answer");
  return connection;
}

PipeWireConnection::~PipeWireConnection() {
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  // The loop's thread has ended: nothing calls back any more.
  state_->dropMetadata();
  while (!state_->captureStreams.empty()) state_->dropCaptureStream(state_->captureStreams.begin()->first);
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

std::vector<PipeWireConnection::SourceCapture> PipeWireConnection::runningSourceCaptures() const {
  pw_thread_loop_lock(loop_);
  std::vector<SourceCapture> captures;
  for (const auto& [id, stream] : state_->captureStreams) {
    if (stream->playback || !stream->running) continue;
    bool fromSource = false;
    for (const auto& [linkID, link] : state_->links) {
      if (link.inputNode != id) continue;
      auto output = state_->nodes.find(link.outputNode);
      // A sink's monitor is the system mix, not a microphone.
      if (output != state_->nodes.end() && startsWith(output->second.mediaClass, "Audio/Source")) fromSource = true;
    }
    if (!fromSource) continue;
    captures.push_back(SourceCapture{state_->processOf(*stream), stream->applicationName});
  }
  pw_thread_loop_unlock(loop_);
  return captures;
}

std::optional<PipeWireConnection::PlaybackStream> PipeWireConnection::playbackStreamOf(
    const std::vector<std::uint32_t>& processIDs) const {
  pw_thread_loop_lock(loop_);
  std::optional<PlaybackStream> found;
  for (std::uint32_t wanted : processIDs) {
    for (const auto& [id, stream] : state_->captureStreams) {
      if (!stream->playback) continue;
      std::optional<std::int32_t> process = state_->processOf(*stream);
      auto node = state_->nodes.find(id);
      if (!process || static_cast<std::uint32_t>(*process) != wanted || node == state_->nodes.end()) continue;
      found = PlaybackStream{id, node->second.serial.value_or(id)};
      break;
    }
    if (found) break;
  }
  pw_thread_loop_unlock(loop_);
  return found;
}

void PipeWireConnection::setOnGraphChange(std::function<void()> onChange) {
  pw_thread_loop_lock(loop_);
  state_->onChange = std::move(onChange);
  pw_thread_loop_unlock(loop_);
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
