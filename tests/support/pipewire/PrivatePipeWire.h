#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/PrivateSessionBus.h"
#include "support/TempDirectory.h"

namespace lw::test {

// A PipeWire server and WirePlumber session manager of the test's own, in a private
// XDG_RUNTIME_DIR and HOME, on a private session bus. The graph holds two null sinks (sinkA is
// the default at start) and a virtual source (the default source), all mono at 48 kHz, driven by
// a dummy clock, so no sound hardware is needed. This process is pointed at the server. Every
// wait is bounded; everything is stopped on destruction and dies with this process if it dies
// first.
class PrivatePipeWire {
 public:
  static constexpr const char* kSinkA = "lw-test-sink-a";
  static constexpr const char* kSinkB = "lw-test-sink-b";
  static constexpr const char* kSource = "lw-test-source";

  PrivatePipeWire();
  ~PrivatePipeWire();
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // Plays a sine tone (mono float WAV at 48 kHz) with pw-play into the default sink, in the
  // background until it ends or the server stops; named `applicationName` when one is given.
  // Answers the player's process id.
  pid_t playToneIntoDefaultSink(double frequency, double seconds, const std::string& applicationName = {});
  // Straight into one sink, whatever the session manager's idea of the default is at that moment.
  void playToneIntoSink(const std::string& sink, double frequency, double seconds);
  // Plays a tone into the virtual source's input, so that it comes out of the source as if a
  // microphone heard it. Waits (bounded) until it is linked.
  void feedToneIntoSource(double frequency, double seconds);
  // The same with a WAV file of the caller's (48 kHz mono) in place of the tone.
  pid_t playFileIntoDefaultSink(const std::filesystem::path& wav, const std::string& applicationName = {});
  void feedFileIntoSource(const std::filesystem::path& wav);
  // Links the mono output of the node `node` (a playback stream left unlinked) into the virtual
  // source's input. Waits (bounded) until it is linked.
  void linkIntoSource(const std::string& node);
  // Starts pw-record as another application taking input would, named `applicationName`: from
  // the virtual source, or with `fromSinkMonitor` from sinkA's monitor (the system mix). Answers
  // its process id; it records until stopRecorder() or the server stops.
  pid_t startRecorder(const std::string& applicationName, bool fromSinkMonitor = false);
  void stopRecorder(pid_t recorder);
  // Asks the session manager to make `sink` the default, as a user's mixer would; waits (bounded)
  // until it has done so.
  void setDefaultSink(const std::string& sink);
  // The session manager's default sink by name, empty while there is none.
  std::string defaultSink();

  // Sets one of the graph's clock settings ("clock.force-rate", "clock.force-quantum"), as a
  // user's tuning or another application would; 0 gives it back to the server.
  void setClockSetting(const std::string& key, std::int64_t value);
  // Stops the server for `duration` and lets it go on, as a machine that stalled or slept: its
  // drivers start their clocks again from the moment it resumes.
  void stallServer(std::chrono::milliseconds duration);

  // The server's description of every object (pw-dump's JSON), to look for a property.
  std::string dump();

  // Polls `done` every 10 ms until it is true or `timeout` passes; answers done().
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  const std::filesystem::path& root() const { return root_.path(); }

 private:
  std::vector<std::string> environment() const;
  std::string runForOutput(const std::vector<std::string>& arguments, int timeoutMs);
  std::filesystem::path writeTone(double frequency, double seconds);

  TempDirectory root_;
  std::unique_ptr<PrivateSessionBus> bus_;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
  std::vector<pid_t> players_;
  int tones_ = 0;
  int feeds_ = 0;
};

}  // namespace lw::test
