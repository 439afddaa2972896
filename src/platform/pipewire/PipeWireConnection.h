#pragma once

// One client connection to the user's PipeWire server, with its own thread loop. It follows the
// registry's nodes and the "default" metadata, so that the default sink and source can be read
// at any time; asked to, it also follows the capture streams of every application and what they
// are linked to, or the playback streams of every application. Everything PipeWire calls back
// runs on the loop's thread; the public calls take the loop's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace lw {

class PipeWireConnection {
 public:
  // What the session manager has chosen as defaults, by node name, with the nodes' identities.
  struct Defaults {
    std::optional<std::string> sinkName;
    std::optional<std::string> sourceName;
    // object.serial of the node that carries the name; absent while no such node exists.
    std::optional<std::uint64_t> sinkSerial;
    std::optional<std::uint64_t> sourceSerial;
    bool operator==(const Defaults&) const = default;
  };

  enum class Follow { defaults, captureStreams, playbackStreams };
  // A connection that carries audio processes it on a real-time thread, as the desktop's other
  // audio clients do: on an ordinary thread a busy machine makes it miss the graph's cycles, and
  // their audio is lost. Watching the graph needs none.
  enum class Processing { control, audio };

  // An application's capture stream that is running and takes its input from a source (a
  // microphone), not from a sink's monitor. The process id is the one the server saw on the
  // client's socket; only when it has none, the one the stream claims.
  struct SourceCapture {
    std::optional<std::int32_t> processID;
    std::optional<std::string> applicationName;
    bool operator==(const SourceCapture&) const = default;
  };

  // An application's playback stream: the node a capture stream can take its audio from.
  struct PlaybackStream {
    std::uint32_t nodeID = 0;
    std::uint64_t serial = 0;
    bool operator==(const PlaybackStream&) const = default;
  };

  // Connects and waits (bounded) until the registry and the defaults have been read. Throws
  // AudioServerError when there is no server to connect to or it does not answer.
  static std::unique_ptr<PipeWireConnection> connect(Follow follow = Follow::defaults,
                                                     Processing processing = Processing::control);
  ~PipeWireConnection();
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  Defaults defaults() const;
  // False once the server has gone away or reported a fatal error.
  bool isConnected() const;

  // Only with Follow::captureStreams; ordered by node id.
  std::vector<SourceCapture> runningSourceCaptures() const;
  // Only with Follow::playbackStreams: the first playback stream (by node id) of the first
  // process in `processIDs` that has one. A process is known by the id the server saw on its
  // client's socket, or only when there is none, by the one its stream claims.
  std::optional<PlaybackStream> playbackStreamOf(const std::vector<std::uint32_t>& processIDs) const;
  // Called on the loop's thread, with the lock held, whenever a node, link or stream state
  // changes or the connection fails: it must only hand the news on.
  void setOnGraphChange(std::function<void()> onChange);

  // For streams on this connection: hold the lock (pw_thread_loop_lock) while calling PipeWire.
  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }

  // Waits with the lock held until `done()` is true, the connection fails or `seconds` pass;
  // answers done(). Callbacks that change what `done` reads call signal().
  bool waitLocked(const std::function<bool()>& done, int seconds);
  void signal();

 private:
  struct State;
  PipeWireConnection();

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace lw
