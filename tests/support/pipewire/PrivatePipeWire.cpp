/*
 * Runs a PipeWire server of null nodes, a WirePlumber session manager and a session bus as child
 * processes under one root directory, and points this process at them through XDG_RUNTIME_DIR. The
 * constructor writes the configuration, then starts bus, server and session manager, waiting for
 * the server's socket and then for a default sink. After that the methods work through PipeWire's
 * command-line tools: short ones run to their end, while players and recorders are left running
 * and their pids kept in players_ for the destructor. What takes effect late is polled with
 * waitUntil.
 */
#include "support/pipewire/PrivatePipeWire.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ChildProcess.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

constexpr int kStartTimeoutMs = 30'000;
constexpr int kToolTimeoutMs = 15'000;
constexpr int kStopTimeoutMs = 5'000;
constexpr int kRate = 48'000;

// The one priority serves both for the choice of default sink and for the choice of graph driver.
// The sinks get 1000 and 900, so kSinkA becomes the default, which the constructor waits for.
std::string nullNode(const char* name, const char* mediaClass, int priority) {
  std::ostringstream node;
  node << "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = " << name
       << " media.class = " << mediaClass << " object.linger = true audio.position = [ MONO ]"
       << " audio.rate = " << kRate << " priority.session = " << priority << " priority.driver = " << priority
       << " } }\n";
  return node.str();
}

// Only the modules a graph of null nodes needs, and no hardware.
std::string serverConfig() {
  // The core name is also the name of the socket file the constructor looks for in the run
  // directory. With 48000 as the sole allowed rate, a client of another rate cannot switch the
  // graph away from kRate.
  std::ostringstream config;
  config << "context.properties = {\n  core.daemon = true\n  core.name = pipewire-0\n"
            "  default.clock.rate = "
         << kRate
         << "\n  default.clock.allowed-rates = [ 48000 ]\n  support.dbus = false\n  mem.allow-mlock = false\n}\n"
            "context.spa-libs = {\n  audio.convert.* = audioconvert/libspa-audioconvert\n"
            "  support.* = support/libspa-support\n}\n"
            "context.modules = [\n"
            // Real-time scheduling for the graph, as a desktop's server has it; where the system
            // allows none, the server runs without.
            "  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }\n"
            "  { name = libpipewire-module-protocol-native }\n"
            "  { name = libpipewire-module-metadata }\n"
            "  { name = libpipewire-module-spa-node-factory }\n"
            "  { name = libpipewire-module-client-node }\n"
            "  { name = libpipewire-module-client-device }\n"
            "  { name = libpipewire-module-access args = { } }\n"
            "  { name = libpipewire-module-adapter }\n"
            "  { name = libpipewire-module-link-factory }\n"
            "  { name = libpipewire-module-session-manager }\n"
            "]\n"
            "context.objects = [\n"
            "  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver"
            " node.group = pipewire.dummy priority.driver = 20000 } }\n"
            "  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Freewheel-Driver"
            " priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }\n"
         << nullNode(PrivatePipeWire::kSinkA, "Audio/Sink", 1000) << nullNode(PrivatePipeWire::kSinkB, "Audio/Sink", 900)
         << nullNode(PrivatePipeWire::kSource, "Audio/Source/Virtual", 1000) << "]\n";
  return config.str();
}

// The default session manager without its hardware monitors (ALSA, Bluetooth, cameras).
std::string sessionManagerConfig() {
  return "context.properties = {\n  log.level = 2\n  wireplumber.script-engine = lua-scripting\n}\n"
         "context.spa-libs = {\n  audio.convert.* = audioconvert/libspa-audioconvert\n"
         "  support.* = support/libspa-support\n}\n"
         "context.modules = [\n"
         "  { name = libpipewire-module-protocol-native }\n"
         "  { name = libpipewire-module-client-node }\n"
         "  { name = libpipewire-module-client-device }\n"
         "  { name = libpipewire-module-adapter }\n"
         "  { name = libpipewire-module-metadata }\n"
         "  { name = libpipewire-module-session-manager }\n"
         "]\n"
         "wireplumber.components = [\n"
         "  { name = libwireplumber-module-lua-scripting, type = module }\n"
         "  { name = main.lua, type = config/lua }\n"
         "  { name = policy.lua, type = config/lua }\n"
         "]\n";
}

// The metadata module holds the default.audio.sink entry that defaultSink() reads; without it the
// constructor would wait in vain.
constexpr const char* kSessionManagerMain =
    "load_module(\"metadata\")\n"
    "default_access.enable()\n"
    "device_defaults.enable()\n"
    "stream_defaults.enable()\n";

// The parent directory must exist already. A file that could not be opened is caught by the check
// after the write, since the stream stays in its failed state.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

PrivatePipeWire::PrivatePipeWire() {
  for (const char* sub : {"run", "home", "config/wireplumber/main.lua.d", "state"}) {
    fs::create_directories(root() / sub);
  }
  fs::permissions(root() / "run", fs::perms::owner_all);
  writeFile(root() / "pipewire.conf", serverConfig());
  writeFile(root() / "config/wireplumber/wireplumber.conf", sessionManagerConfig());
  writeFile(root() / "config/wireplumber/main.lua.d/90-enable-all.lua", kSessionManagerMain);

  // Made before the first spawn, because environment() adds the bus address only once bus_ is set.
  bus_ = std::make_unique<PrivateSessionBus>(root(), root() / "run");
  pipewire_ = spawn({"/usr/bin/pipewire", "-c", (root() / "pipewire.conf").string()}, environment(),
                    (root() / "pipewire.log").string());
  if (!waitUntil([this] { return fs::exists(root() / "run/pipewire-0"); }, std::chrono::milliseconds(kStartTimeoutMs))) {
    throw std::runtime_error("pipewire did not open its socket; see " + (root() / "pipewire.log").string());
  }
  // Started after the socket has appeared, so that it finds a server to connect to.
  wireplumber_ = spawn({"/usr/bin/wireplumber"}, environment(), (root() / "wireplumber.log").string());
  // A default sink shows that the session manager is connected, has seen the null sinks and has
  // published its choice, so callers can play at once.
  if (!waitUntil([this] { return defaultSink() == kSinkA; }, std::chrono::milliseconds(kStartTimeoutMs))) {
    throw std::runtime_error("wireplumber chose no default sink; see " + (root() / "wireplumber.log").string());
  }
  // This process's PipeWire clients find the server through these.
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
}

PrivatePipeWire::~PrivatePipeWire() {
  // Clients end before the session manager and the server they are connected to, and the bus goes
  // last because both were started with its address.
  for (pid_t player : players_) terminate(player, kStopTimeoutMs);
  terminate(wireplumber_, kStopTimeoutMs);
  terminate(pipewire_, kStopTimeoutMs);
  bus_.reset();
  ::unsetenv("XDG_RUNTIME_DIR");
}

std::vector<std::string> PrivatePipeWire::environment() const {
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "HOME=" + (root() / "home").string(),
      "XDG_RUNTIME_DIR=" + (root() / "run").string(),
      "XDG_CONFIG_HOME=" + (root() / "config").string(),
      "XDG_STATE_HOME=" + (root() / "state").string(),
  };
  if (bus_) environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
  return environment;
}

// The condition is tested at least once, even with a zero timeout, and once more when the deadline
// has passed. A slow condition can overrun the timeout, as the deadline is looked at only between
// tests.
bool PrivatePipeWire::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string PrivatePipeWire::runForOutput(const std::vector<std::string>& arguments, int timeoutMs) {
  fs::path output = root() / "tool.out";
  // Removed first, so that a tool that fails to start cannot pass off an earlier tool's output as
  // its own. The result of the run is not looked at: a failure or timeout yields whatever was
  // written, or an empty string. All calls share this one file and so must not overlap.
  fs::remove(output);
  run(arguments, environment(), output.string(), timeoutMs);
  std::ifstream file(output);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string PrivatePipeWire::defaultSink() {
  // pw-metadata waits for the metadata to exist; a short bound keeps the poll going.
  std::string listing = runForOutput({"/usr/bin/pw-metadata", "-n", "default", "0", "default.audio.sink"}, 1'000);
  // The quotes are part of the search, which keeps it from matching default.configured.audio.sink,
  // the key that setDefaultSink() writes.
  std::size_t key = listing.find("key:'default.audio.sink'");
  if (key == std::string::npos) return {};
  std::size_t name = listing.find("\"name\":\"", key);
  if (name == std::string::npos) return {};
  // Steps over the 8 characters of "name":" to the value itself, so {"name":"abc"} gives abc.
  name += 8;
  std::size_t end = listing.find('"', name);
  return end == std::string::npos ? std::string() : listing.substr(name, end - name);
}

std::string PrivatePipeWire::dump() { return runForOutput({"/usr/bin/pw-dump"}, kToolTimeoutMs); }

void PrivatePipeWire::setDefaultSink(const std::string& sink) {
  // Writes the configured sink, a wish that the session manager turns into the actual default; the
  // wait below reads that second key. The tool's own result is ignored, since the wait decides.
  // The name goes into the JSON unescaped, so it must hold no quotes.
  run({"/usr/bin/pw-metadata", "-n", "default", "0", "default.configured.audio.sink", "{ \"name\": \"" + sink + "\" }",
       "Spa:String:JSON"},
      environment(), (root() / "tools.log").string(), kToolTimeoutMs);
  if (!waitUntil([this, &sink] { return defaultSink() == sink; }, std::chrono::milliseconds(kStartTimeoutMs))) {
    throw std::runtime_error("the default sink did not become " + sink);
  }
}

void PrivatePipeWire::setClockSetting(const std::string& key, std::int64_t value) {
  // Success means that the tool ran without error; unlike setDefaultSink(), nothing here waits for
  // the graph to take up the value.
  if (!run({"/usr/bin/pw-metadata", "-n", "settings", "0", key, std::to_string(value)}, environment(),
           (root() / "tools.log").string(), kToolTimeoutMs)) {
    throw std::runtime_error("the server took no " + key);
  }
}

// Freezes the server process alone, while its clients and the session manager run on. The caller
// is blocked for the whole duration.
void PrivatePipeWire::stallServer(std::chrono::milliseconds duration) {
  ::kill(pipewire_, SIGSTOP);
  std::this_thread::sleep_for(duration);
  ::kill(pipewire_, SIGCONT);
}

fs::path PrivatePipeWire::writeTone(double frequency, double seconds) {
  // Fractions of a frame are cut off: 0.5 s gives 24000 frames, which are 96000 bytes of 32-bit
  // float.
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  std::string data(frames * 4u, '\0');
  for (std::uint32_t i = 0; i < frames; ++i) {
    float sample = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / kRate));
    std::memcpy(data.data() + i * 4u, &sample, 4);
  }
  // WAV header fields are little-endian. The samples above are copied in the host's own byte
  // order, so the file is right on a little-endian host.
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // Format 3 is IEEE float, here with one channel of 4-byte frames. The RIFF size counts what
  // follows it: 4 bytes of WAVE, 24 of the fmt chunk, 8 of the data header, then the data. One
  // second has 192000 data bytes and a size of 192036.
  std::string wav = "RIFF" + le32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + le32(16) + le16(3) +
                    le16(1) + le32(kRate) + le32(kRate * 4) + le16(4) + le16(32) + "data" +
                    le32(static_cast<std::uint32_t>(data.size())) + data;
  fs::path path = root() / ("tone-" + std::to_string(++tones_) + ".wav");
  writeFile(path, wav);
  return path;
}

pid_t PrivatePipeWire::playToneIntoDefaultSink(double frequency, double seconds, const std::string& applicationName) {
  return playFileIntoDefaultSink(writeTone(frequency, seconds), applicationName);
}

pid_t PrivatePipeWire::playFileIntoDefaultSink(const fs::path& wav, const std::string& applicationName) {
  std::vector<std::string> arguments = {"/usr/bin/pw-play"};
  if (!applicationName.empty()) {
    arguments.insert(arguments.end(), {"-P", "{ application.name = \"" + applicationName + "\" }"});
  }
  arguments.push_back(wav.string());
  // The pid is kept as well as returned, so a player still running at the end is terminated by the
  // destructor.
  players_.push_back(spawn(arguments, environment(), (root() / "tools.log").string()));
  return players_.back();
}

void PrivatePipeWire::playToneIntoSink(const std::string& sink, double frequency, double seconds) {
  fs::path tone = writeTone(frequency, seconds);
  players_.push_back(
      spawn({"/usr/bin/pw-play", "--target", sink, tone.string()}, environment(), (root() / "tools.log").string()));
}

void PrivatePipeWire::feedToneIntoSource(double frequency, double seconds) {
  feedFileIntoSource(writeTone(frequency, seconds));
}

void PrivatePipeWire::feedFileIntoSource(const fs::path& wav) {
  // Named anew for each feed, so that the link below finds this one.
  std::string feeder = "lw-test-feed-" + std::to_string(++feeds_);
  // Unlinked at first (target 0): the session manager links players to sinks, never to a source.
  players_.push_back(spawn({"/usr/bin/pw-play", "--target", "0", "-P", "{ node.name = " + feeder + " }", wav.string()},
                           environment(), (root() / "tools.log").string()));
  linkIntoSource(feeder);
}

void PrivatePipeWire::linkIntoSource(const std::string& node) {
  // The player was perhaps spawned a moment ago, and pw-link fails until its port exists, so the
  // link is tried again until it succeeds. The port name output_MONO calls for a mono stream: one
  // with other channels has no such port, and the wait runs out.
  bool linked = waitUntil(
      [&] {
        return run({"/usr/bin/pw-link", node + ":output_MONO", std::string(kSource) + ":input_MONO"}, environment(),
                   (root() / "tools.log").string(), kToolTimeoutMs);
      },
      std::chrono::milliseconds(kStartTimeoutMs));
  if (!linked) throw std::runtime_error(node + " could not be linked into the virtual source");
}

pid_t PrivatePipeWire::startRecorder(const std::string& applicationName, bool fromSinkMonitor) {
  // With stream.capture.sink set, the recorder takes what is played into a sink, not what a source
  // delivers. That sink is kSinkA even after setDefaultSink() has chosen another.
  std::string properties = "{ application.name = \"" + applicationName + "\"" +
                           (fromSinkMonitor ? " stream.capture.sink = true" : "") + " }";
  // Shares its counter with writeTone(); the different prefixes keep the file names apart.
  fs::path output = root() / ("recorded-" + std::to_string(tones_++) + ".wav");
  pid_t recorder = spawn({"/usr/bin/pw-record", "--target", fromSinkMonitor ? kSinkA : kSource, "-P", properties,
                          output.string()},
                         environment(), (root() / "tools.log").string());
  players_.push_back(recorder);
  return recorder;
}

void PrivatePipeWire::stopRecorder(pid_t recorder) {
  terminate(recorder, kStopTimeoutMs);
  // Forgotten once ended, so that the destructor does not signal a pid the system may have given
  // to another process.
  std::erase(players_, recorder);
}

}  // namespace lw::test
