// What the running application costs the machine: the application as the entry point composes it
// (the production composition root, a Secret Service, PipeWire, FFmpeg, the Qt shell on Qt's
// offscreen platform) runs in a child process of its own, paired with the fake deployment over
// TLS on loopback, on a private PipeWire server and a private Secret Service that this program
// starts. Only the transports' trusted authority is the benchmark's.
//
// The child reports its start-up, its state's turns (paired, recording, stopped, uploads settled)
// on fd 3; this process drives it as a user's meetings would (another application takes the
// microphone while tones play) and reads its costs from /proc: CPU time over wall time, peak and
// current RSS, context switches of all its threads. In the same run ffmpeg encodes the same two
// streams from files (48 kHz mono, resampled to 16 kHz, AAC at 64 kbit/s), the anchor for the
// recording's CPU time.
//
// The floor is the least the recording can cost: the same two signals fed straight into the
// production encoder and sealed into an encrypted spool in this process, with no capture and no
// drain. The long recording, the anchor and the floor are measured in rounds, one after the
// other in each, so that whatever else loads the machine hits them alike; the figures are given
// per round and as the median of the rounds, the ratios pair by pair.
//
// The long recording plays tones by default; with --speech it plays a speech-like signal on each
// track instead, which is what a meeting gives the AAC encoder, and the anchor and the floor
// encode that too. --busy-loops N (or "nproc": one per processor this process may run on) spins
// N threads in this process from the first round to the end, as other work on a user's machine.
//
//   lw_app_costs [--record-seconds N] [--rounds N] [--short-recordings N] [--idle-seconds N]
//                [--speech] [--busy-loops N|nproc]

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app/UserDefaultsOnboardingSchemaStore.h"
#include "app/UserDefaultsRecordingAutomationPreferencesStore.h"
#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/CompanionProcess.h"
#include "app/shell/CompanionShell.h"
#include "app/shell/GuiThreadAlertPresenter.h"
#include "app/shell/ProcessMemory.h"
#include "app/shell/ProductionEffectHandler.h"
#include "app/shell/QtApplicationLifecycle.h"
#include "capture/ProductionM4AEncoding.h"
#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "composition/ProductionComposition.h"
#include "connection/CredentialStore.h"
#include "connection/DeploymentSettingsStore.h"
#include "core/JsonFileUserDefaults.h"
#include "core/Log.h"
#include "core/async/ActorCall.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/curl/CurlHttpTransport.h"
#include "platform/secret_service/PrivateSecretService.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "spool/EncryptedSpool.h"
#include "spool/RecordingKeyStore.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolProviders.h"
#include "state/UserIntent.h"
#include "support/BusyThreads.h"
#include "support/ChildProcess.h"
#include "support/InMemoryKeychain.h"
#include "support/SpeechLikeSignal.h"
#include "support/TempDirectory.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"
#include "support/pipewire/PrivatePipeWire.h"
#include "ui/AppLocalization.h"
#include "ui/QtAlertPresenter.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kReportFd = 3;

// ---------------------------------------------------------------------------------------------
// The child: the application, as main.cpp composes it.

void report(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(kReportFd, text.data(), text.size());
}

bool settled(const lw::AppState& state) {
  for (const lw::BackgroundUploadWork& row : state.backgroundUploads) {
    if (row.phase != lw::BackgroundUploadWork::Phase::backupRetained &&
        row.phase != lw::BackgroundUploadWork::Phase::backupRemoved) {
      return false;
    }
  }
  return true;
}

// Passes every state on to the shell and reports the turns the driver waits for.
class ReportingShell final : public lw::CompanionShellPresenting {
 public:
  explicit ReportingShell(std::shared_ptr<lw::CompanionShellPresenting> inner) : inner_(std::move(inner)) {}
  void applyState(const lw::AppState& state) override {
    const bool ready = state.connection == lw::ConnectionState::paired &&
                       state.adHocRecordingRuntimeCapability == lw::AdHocRecordingRuntimeCapability::prepared &&
                       lw::allowsCapture(state.permissions);
    if (ready && !ready_) report("paired");
    ready_ = ready;
    const bool recording = std::holds_alternative<lw::session::Recording>(state.session);
    if (recording != recording_) report(recording ? "recording" : "stopped");
    recording_ = recording;
    const std::size_t done = settled(state) && !recording ? state.backgroundUploads.size() : 0;
    if (done != settled_ && done > 0) report("settled " + std::to_string(done));
    settled_ = done;
    inner_->applyState(state);
  }
  void presentDashboard() override { inner_->presentDashboard(); }

 private:
  std::shared_ptr<lw::CompanionShellPresenting> inner_;
  bool ready_ = false;
  bool recording_ = false;
  std::size_t settled_ = 0;
};

int runApplication(int argc, char** argv, const std::string& authorityPEMPath) {
  // As main() does.
  lw::returnLargeBlocksToTheSystem();
  std::string authorityPEM;
  {
    std::ifstream file(authorityPEMPath);
    std::stringstream text;
    text << file.rdbuf();
    authorityPEM = text.str();
  }
  const lw::EnvironmentLookup environment = [](const char* name) { return std::getenv(name); };
  const std::optional<std::filesystem::path> socket = lw::callbackSocketPath(environment);
  auto logSink = std::make_shared<lw::StderrLogSink>();
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  (void)argc;
  QApplication::setApplicationName(QStringLiteral("Lumenwarden Companion"));
  QApplication::setQuitOnLastWindowClosed(false);

  QObject guiContext;
  lw::CompanionProcess* raw = nullptr;
  const lw::LocalizationTables tables = lw::LocalizationTables::load(LW_RESOURCES_DIR);
  lw::CompanionProcessOptions options;
  options.localizationTables = tables;
  options.environment = environment;
  options.callbackSocket = socket;
  options.logSink = logSink;
  options.keychain = std::make_shared<lw::SecretServiceKeychain>();
  options.lifecycle = std::make_shared<lw::QtApplicationLifecycle>();
  options.makeEffectHandler = [authorityPEM](const lw::ProcessServices& services) {
    lw::ProductionEnvironment env = lw::productionEnvironment(services);
    env.pairingTransport = std::make_shared<lw::CurlHttpTransport>(authorityPEM);
    env.recordingsTransport = std::make_shared<lw::CurlHttpTransport>(authorityPEM);
    env.claimsTransport = std::make_shared<lw::CurlHttpTransport>(authorityPEM);
    return lw::composeProductionEffectHandling(std::move(env), services);
  };
  options.promptAlerts = std::make_shared<lw::GuiThreadAlertPresenter>(
      &guiContext, std::make_shared<lw::QtAlertPresenter>(),
      [&raw](std::function<void()> work) { raw->post(std::move(work)); });
  auto process = std::make_unique<lw::CompanionProcess>(std::move(options));
  raw = process.get();

  lw::AppLocalization localization(process->guiDefaults(), lw::systemPreferredLanguages(environment), tables);
  lw::CompanionProcess& core = *process;
  lw::ShellCore shellCore{
      .postToCoreQueue = [&core](std::function<void()> work) { core.post(std::move(work)); },
      .sink = std::make_shared<lw::ProcessIntentSink>(core),
      .performRecordingCommand =
          [&core](const lw::UserIntent& intent) { core.delegate().performRecordingCommand(intent); },
      .requestQuit = [&core] { core.delegate().requestQuit(); },
      .refreshPermissions = [&core] { core.delegate().refreshPermissionStatus(); },
      .applicationDidBecomeActive = [&core] { core.delegate().applicationDidBecomeActive(); },
  };
  lw::CompanionShell shell(localization, process->guiDefaults(), shellCore,
                           lw::CompanionShell::Options{
                               .trayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
                               .openURL = [](const std::string&) {},
                               .windowAlerts = nullptr,
                               .colorScheme = nullptr,
                               .settingsPages = {},
                               .systemLanguages = {},
                           });
  process->start(std::make_shared<ReportingShell>(shell.bridge()));
  core.applicationWillFinishLaunching();
  shell.launched();
  // The status item (or the window standing in for it) is up once the event loop turns.
  QTimer::singleShot(0, [] { report("shown"); });
  // The driver ends each recording as a user would, with Stop: no stop delay the preferences
  // may hold is short enough to wait out.
  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, [&core, &commands] {
    char command = 0;
    if (::read(STDIN_FILENO, &command, 1) != 1) {
      commands.setEnabled(false);
      return;
    }
    if (command == 's') core.delegate().performRecordingCommand(lw::UserIntent{lw::intent::StopRecording{}});
  });
  const int status = QApplication::exec();
  shell.applicationWillTerminate();
  process->shutdown();
  return status;
}

// ---------------------------------------------------------------------------------------------
// The driver.

struct ThreadSample {
  std::string name;
  double cpuSeconds = 0;
  long switches = 0;
};

struct ProcessSample {
  Steady::time_point at;
  double cpuSeconds = 0;
  long rssKiB = 0;
  long peakKiB = 0;
  // The process's own pages, without the shared libraries' (Qt, FFmpeg and theirs) that RSS counts.
  long anonymousKiB = 0;
  std::map<int, ThreadSample> threads;
};

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

long statusField(const std::string& status, const std::string& key) {
  const std::size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// utime + stime of a /proc stat line, in seconds; the name in parentheses may hold spaces.
double statSeconds(const std::string& stat, std::string* name) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name != nullptr) *name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcessSample sample(pid_t pid) {
  ProcessSample result;
  result.at = Steady::now();
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  result.cpuSeconds = statSeconds(readText(proc / "stat"), nullptr);
  const std::string status = readText(proc / "status");
  result.rssKiB = statusField(status, "VmRSS");
  result.peakKiB = statusField(status, "VmHWM");
  result.anonymousKiB = statusField(status, "RssAnon");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "task", error)) {
    ThreadSample thread;
    thread.cpuSeconds = statSeconds(readText(entry.path() / "stat"), &thread.name);
    const std::string threadStatus = readText(entry.path() / "status");
    thread.switches =
        statusField(threadStatus, "voluntary_ctxt_switches") + statusField(threadStatus, "nonvoluntary_ctxt_switches");
    result.threads[std::stoi(entry.path().filename().string())] = thread;
  }
  return result;
}

struct Window {
  double wallSeconds;
  double cpuSeconds;
  double switchesPerSecond;
};

// The switches of the threads alive at the end of the window (a thread that ended within it
// takes its count along; the process's own count is its main thread's only).
Window between(const ProcessSample& from, const ProcessSample& to) {
  const double wall = std::chrono::duration<double>(to.at - from.at).count();
  long switches = 0;
  for (const auto& [tid, thread] : to.threads) {
    auto before = from.threads.find(tid);
    switches += thread.switches - (before == from.threads.end() ? 0 : before->second.switches);
  }
  return Window{wall, to.cpuSeconds - from.cpuSeconds, static_cast<double>(switches) / wall};
}

// The threads that woke most and worked most in a window, to find who is busy.
void printThreads(const char* title, const ProcessSample& from, const ProcessSample& to) {
  const double wall = std::chrono::duration<double>(to.at - from.at).count();
  struct Row {
    int tid;
    std::string name;
    double cpu;
    double switches;
  };
  std::vector<Row> rows;
  for (const auto& [tid, thread] : to.threads) {
    auto before = from.threads.find(tid);
    const ThreadSample start = before == from.threads.end() ? ThreadSample{} : before->second;
    rows.push_back({tid, thread.name, thread.cpuSeconds - start.cpuSeconds,
                    static_cast<double>(thread.switches - start.switches) / wall});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.switches + a.cpu * 1000 > b.switches + b.cpu * 1000;
  });
  std::printf("  threads while %s (%zu alive):\n", title, rows.size());
  for (std::size_t index = 0; index < rows.size() && index < 8; ++index) {
    std::printf("    %-16s tid %-7d %6.2f s CPU %8.1f switches/s\n", rows[index].name.c_str(), rows[index].tid,
                rows[index].cpu, rows[index].switches);
  }
}

// The lines the child reports on fd 3.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  // Reads until a line equal to `line`; throws when the child says nothing like it in time.
  void waitFor(const std::string& line, std::chrono::seconds limit) {
    const auto deadline = Steady::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      std::string read;
      try {
        if (left > 0) read = lw::test::readLine(fd_, static_cast<int>(left));
      } catch (const std::runtime_error&) {
        left = 0;
      }
      if (left <= 0) throw std::runtime_error("the application did not report \"" + line + "\" in time");
      if (read == line) return;
    }
  }

 private:
  int fd_;
};

constexpr std::uint32_t kWavRate = 48'000;

// A mono 32-bit float WAV at 48 kHz.
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples) {
  const auto frames = static_cast<std::uint32_t>(samples.size());
  std::ofstream file(path, std::ios::binary);
  const auto put32 = [&](std::uint32_t value) { file.write(reinterpret_cast<const char*>(&value), 4); };
  const auto put16 = [&](std::uint16_t value) { file.write(reinterpret_cast<const char*>(&value), 2); };
  const std::uint32_t bytes = frames * 4;
  file.write("RIFF", 4);
  put32(36 + bytes);
  file.write("WAVEfmt ", 8);
  put32(16);
  put16(3);  // IEEE float
  put16(1);
  put32(kWavRate);
  put32(kWavRate * 4);
  put16(4);
  put16(32);
  file.write("data", 4);
  put32(bytes);
  file.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

std::vector<float> tone(double frequency, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kWavRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / kWavRate));
  }
  return samples;
}

// What each track hears in the long recording: with speech, two voices of other pitches.
struct TrackSignal {
  std::string name;
  double toneFrequency;
  double speechPitch;
};
const std::vector<TrackSignal> kTrackSignals = {{"microphone", 1'000, 140}, {"system", 440, 210}};

std::vector<float> speech(const TrackSignal& track, double seconds) {
  return lw::test::speechLikeSignal(kWavRate, static_cast<std::int64_t>(seconds * kWavRate), track.speechPitch);
}

// CPU seconds ffmpeg takes to encode both streams as the application does.
double ffmpegAnchor(const std::filesystem::path& folder, double seconds, bool withSpeech) {
  double total = 0;
  for (const TrackSignal& track : kTrackSignals) {
    const std::string& name = track.name;
    const std::filesystem::path input = folder / (name + ".wav");
    writeWav(input, withSpeech ? speech(track, seconds) : tone(track.toneFrequency, seconds));
    const pid_t encoder = lw::test::spawn({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                           "-i", input.string(), "-ar", "16000", "-ac", "1", "-c:a", "aac", "-b:a",
                                           "64k", (folder / (name + ".m4a")).string()},
                                          {"PATH=/usr/bin:/bin"}, (folder / "ffmpeg.log").string());
    int status = 0;
    rusage usage{};
    if (::wait4(encoder, &status, 0, &usage) != encoder || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("ffmpeg failed; see " + (folder / "ffmpeg.log").string());
    }
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The calling thread's: the floor runs on it alone (the AAC encoder starts no thread), and the
// busy loops beside it must not count.
double threadCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One track's audio into the production encoder, part by part, in packets of a PipeWire quantum.
asio::awaitable<void> encodeTrack(std::shared_ptr<lw::ProductionSpoolM4ASegmentEncoder> encoder, lw::CaptureTrack track,
                                  std::shared_ptr<const std::vector<float>> samples) {
  constexpr std::int64_t kPacketFrames = 1'024;
  constexpr std::int64_t kPartFrames = std::int64_t{kWavRate} * 30;
  const auto total = static_cast<std::int64_t>(samples->size());
  for (std::int64_t sequence = 0; sequence * kPartFrames < total; ++sequence) {
    const std::int64_t first = sequence * kPartFrames;
    const std::int64_t frames = std::min(kPartFrames, total - first);
    lw::CaptureSegment segment{track, sequence, first * 1'000 / kWavRate, 0, 0, false};
    co_await lw::callActor(encoder->strand(), encoder->open(segment, lw::kProductionCaptureCodec));
    for (std::int64_t at = first; at < first + frames; at += kPacketFrames) {
      const std::int64_t count = std::min(kPacketFrames, first + frames - at);
      lw::CapturedAudioPacket packet;
      packet.bytes.resize(static_cast<std::size_t>(count) * sizeof(float));
      std::memcpy(packet.bytes.data(), samples->data() + at, packet.bytes.size());
      packet.frameCount = count;
      packet.sampleTime = at;
      packet.format = lw::kDefaultCaptureFormat;
      co_await lw::callActor(encoder->strand(), encoder->append(std::move(packet)));
    }
    lw::CaptureSegment descriptor = segment;
    descriptor.durationMilliseconds = frames * 1'000 / kWavRate;
    descriptor.frameCount = frames;
    descriptor.closesSegment = true;
    const auto start = static_cast<std::uint64_t>(first) * 1'000'000'000ULL / kWavRate;
    const auto end = static_cast<std::uint64_t>(first + frames) * 1'000'000'000ULL / kWavRate;
    const lw::CapturePartTiming timing{lw::part_timing::Available{0, start, end, frames}};
    co_await lw::callActor(encoder->strand(), encoder->closeWithTiming(descriptor, timing));
  }
}

// CPU seconds this process takes, on this thread, to encode both streams with the production
// encoder and seal them into a spool of its own: what recording costs without capture and drain.
double encoderFloor(const std::filesystem::path& folder, double seconds, bool withSpeech, int round) {
  const std::string recordingID = "rec-floor-" + std::to_string(round);
  const std::filesystem::path root = folder / "floor";
  lw::SpoolLockRegistry locks;
  auto random = std::make_shared<lw::SystemRandomness>();
  // The spool seals what the coder writes as production's does: remuxed from its fragments.
  auto coder = std::make_shared<lw::FfmpegM4AAudioFileCoder>();
  auto spool = std::make_shared<lw::EncryptedSpool>(
      root, std::make_shared<lw::SecretServiceRecordingKeyStore>(std::make_shared<lw::test::InMemoryKeychain>(), random),
      random, std::make_shared<lw::FileSystemCapacity>(), std::make_shared<lw::NoSpoolFault>(),
      lw::kProductionSpoolPolicy, locks, coder);
  lw::SpoolManifest manifest;
  manifest.clientRecordingID = recordingID;
  manifest.deviceID = "device_0001";
  manifest.deploymentID = "deployment_0001";
  manifest.createdAt = "2026-03-01T09:15:00Z";
  // The protocol's constants, as the application writes them.
  manifest.observedTarget = {"macos", "native_app", "us.zoom.xos", "2026-03-01T09:14:59Z"};
  manifest.codec = lw::ProductionM4AEncoding::make(lw::kProductionCaptureCodec, lw::kDefaultCaptureFormat)->manifestCodec;
  std::vector<std::shared_ptr<const std::vector<float>>> signals;
  for (const TrackSignal& track : kTrackSignals) {
    signals.push_back(std::make_shared<const std::vector<float>>(withSpeech ? speech(track, seconds)
                                                                            : tone(track.toneFrequency, seconds)));
  }

  const double before = threadCPUSeconds();
  spool->createRecording(manifest);
  asio::io_context context;
  std::exception_ptr failure;
  for (std::size_t index = 0; index < kTrackSignals.size(); ++index) {
    const lw::CaptureTrack track = index == 0 ? lw::CaptureTrack::microphone : lw::CaptureTrack::system;
    auto encoder = std::make_shared<lw::ProductionSpoolM4ASegmentEncoder>(
        track, lw::ProductionRecordingContext{recordingID}, spool, lw::kDefaultCaptureFormat,
        lw::makeStrand(context.get_executor()), context.get_executor(),
        lw::ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coder));
    asio::co_spawn(context, encodeTrack(encoder, track, signals[index]), [&failure](std::exception_ptr error) {
      if (error) failure = error;
    });
  }
  context.run();
  const double cpu = threadCPUSeconds() - before;
  if (failure) std::rethrow_exception(failure);
  if (spool->loadManifest(recordingID).parts.empty()) throw std::runtime_error("the floor stored no part");
  return cpu;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A device paired earlier: its credential in the keychain, the deployment's address and
// recording without questions saved in the user defaults, onboarding done.
void seed(const std::filesystem::path& config, const std::string& deploymentURL) {
  auto sink = std::make_shared<lw::StderrLogSink>();
  auto defaults = std::make_shared<lw::JsonFileUserDefaults>(config / std::string(lw::kUserDefaultsFolderName),
                                                             std::string(lw::kUserDefaultsFileName),
                                                             lw::Logger(sink, "user-defaults"));
  defaults->setString(lw::kDeploymentURLKey, deploymentURL);
  lw::RecordingAutomationPreferences preferences;
  preferences.asksBeforeStart = false;
  preferences.asksBeforeStop = false;
  preferences.stopDelay = lw::RecordingStopDelay::sixtySeconds;
  lw::UserDefaultsRecordingAutomationPreferencesStore(defaults).save(preferences);
  lw::UserDefaultsOnboardingSchemaStore(defaults).markOnboardingComplete();
  lw::UserDefaultsOnboardingSchemaStore(defaults).setNotificationAuthorizationDeferred(true);

  lw::StoredCredential credential;
  credential.protocolVersion = 2;
  credential.deploymentURL = deploymentURL;
  credential.refreshToken = "refresh-token-0000";
  credential.deviceID = "device_0001";
  credential.deploymentID = lw::DeploymentID{"deployment_0001"};
  asio::io_context context;
  lw::SecretServiceCredentialStore credentials(context.get_executor(), std::make_shared<lw::SecretServiceKeychain>());
  asio::co_spawn(context, credentials.save(credential), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : overrides) variables[key] = value;
  std::vector<std::string> result;
  for (const auto& [key, value] : variables) result.push_back(key + "=" + value);
  return result;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

int drive(int recordSeconds, int rounds, int shortRecordings, int idleSeconds, bool withSpeech, int busyLoops) {
  lw::test::PrivateSecretService secretService;
  lw::test::PrivatePipeWire pipewire;
  lw::test::TempDirectory folder;
  lw::test::TestCertificateAuthority authority{"Lumenwarden Test CA"};
  lw::test::FakeDeployment deployment{authority};
  // Tokens that outlive the real clock's now, for every refresh.
  const std::string tokens = R"({"access_token":"access.token-0001","access_token_expires_at":"2099-01-01T00:00:00Z",)"
                             R"("refresh_token":"refresh-token-0001","device_id":"device_0001",)"
                             R"("deployment_id":"deployment_0001","scopes":["recordings:write"]})";
  for (int refresh = 0; refresh < 64; ++refresh) {
    deployment.script("POST", "/api/v1/desktop/token/refresh", lw::test::ScriptedAnswer{200, tokens, {}});
  }
  for (const char* name : {"home", "config", "data"}) std::filesystem::create_directories(folder.path() / name);
  seed(folder.path() / "config", deployment.baseURL());
  const std::filesystem::path pem = folder.path() / "authority.pem";
  std::ofstream(pem) << authority.certificatePEM();

  int reports[2];
  int commands[2];
  if (::pipe(reports) != 0 || ::pipe(commands) != 0) throw std::runtime_error("pipe failed");
  const auto stopRecording = [&commands] {
    if (::write(commands[1], "s", 1) != 1) throw std::runtime_error("the application's input is closed");
  };
  const std::filesystem::path log = folder.path() / "application.log";
  const auto spawnedAt = Steady::now();
  const pid_t child = lw::test::spawn({std::filesystem::read_symlink("/proc/self/exe").string(), "--child", pem.string()},
                                      childEnvironment({{"HOME", (folder.path() / "home").string()},
                                                        {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                                        {"XDG_DATA_HOME", (folder.path() / "data").string()},
                                                        {"QT_QPA_PLATFORM", "offscreen"}}),
                                      log.string(), commands[0], reports[1]);
  ::close(reports[1]);
  ::close(commands[0]);
  Reports from(reports[0]);
  int result = 0;
  try {
    from.waitFor("shown", 60s);
    const double startup = std::chrono::duration<double>(Steady::now() - spawnedAt).count();
    from.waitFor("paired", 60s);
    std::this_thread::sleep_for(3s);
    const ProcessSample started = sample(child);
    std::optional<lw::test::BusyThreads> busy;
    if (busyLoops > 0) busy.emplace(busyLoops);

    // Rounds of one long meeting (tones or speech on both tracks while another application holds
    // the microphone), then the anchor and the floor over as much audio.
    struct Round {
      Window recording;
      double anchor;
      double floor;
    };
    std::vector<Round> measured;
    ProcessSample recordingFrom;
    ProcessSample recordingTo;
    ProcessSample afterFirst;
    const int played = recordSeconds + 8;
    Steady::time_point playersEnd = Steady::now();
    for (int round = 0; round < rounds; ++round) {
      // The last round's players have ended: two signals never mix on one device.
      std::this_thread::sleep_until(playersEnd);
      if (withSpeech) {
        const std::filesystem::path microphone = folder.path() / "microphone-speech.wav";
        const std::filesystem::path system = folder.path() / "system-speech.wav";
        if (round == 0) {
          writeWav(microphone, speech(kTrackSignals[0], played));
          writeWav(system, speech(kTrackSignals[1], played));
        }
        pipewire.playFileIntoDefaultSink(system);
        pipewire.feedFileIntoSource(microphone);
      } else {
        pipewire.playToneIntoDefaultSink(kTrackSignals[1].toneFrequency, played);
        pipewire.feedToneIntoSource(kTrackSignals[0].toneFrequency, played);
      }
      playersEnd = Steady::now() + std::chrono::seconds(played + 1);
      const pid_t meeting = pipewire.startRecorder("Meeting App");
      from.waitFor("recording", 30s);
      std::this_thread::sleep_for(2s);
      recordingFrom = sample(child);
      std::this_thread::sleep_for(std::chrono::seconds(recordSeconds));
      recordingTo = sample(child);
      pipewire.stopRecorder(meeting);
      stopRecording();
      from.waitFor("stopped", 30s);
      from.waitFor("settled " + std::to_string(round + 1), 120s);
      std::this_thread::sleep_for(2s);
      if (round == 0) afterFirst = sample(child);
      const double anchor = ffmpegAnchor(folder.path(), recordSeconds, withSpeech);
      const double floor = encoderFloor(folder.path(), recordSeconds, withSpeech, round);
      measured.push_back(Round{between(recordingFrom, recordingTo), anchor, floor});
    }

    // Short meetings, each uploaded before the next.
    std::vector<long> rss{afterFirst.rssKiB};
    std::vector<long> anonymous{afterFirst.anonymousKiB};
    for (int index = 0; index < shortRecordings; ++index) {
      pipewire.feedToneIntoSource(1'000, 8);
      const pid_t meeting = pipewire.startRecorder("Meeting App");
      from.waitFor("recording", 30s);
      std::this_thread::sleep_for(5s);
      pipewire.stopRecorder(meeting);
      stopRecording();
      from.waitFor("stopped", 30s);
      from.waitFor("settled " + std::to_string(index + rounds + 1), 120s);
      std::this_thread::sleep_for(2s);
      const ProcessSample after = sample(child);
      rss.push_back(after.rssKiB);
      anonymous.push_back(after.anonymousKiB);
      deployment.forgetRequests();
    }

    // Paired, watching the microphone, nothing to do.
    std::this_thread::sleep_for(5s);
    const ProcessSample idleFrom = sample(child);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const ProcessSample idleTo = sample(child);

    const Window idle = between(idleFrom, idleTo);
    std::printf("start-up to the status item:   %.3f s\n", startup);
    std::printf("the long recording plays:      %s, %d s a round, %d rounds%s\n", withSpeech ? "speech" : "tones",
                recordSeconds, rounds, busyLoops > 0 ? (", " + std::to_string(busyLoops) + " busy loops beside").c_str() : "");
    std::vector<double> shares, switches, anchorRatios, floorRatios, floors;
    for (std::size_t index = 0; index < measured.size(); ++index) {
      const Round& round = measured[index];
      const double share = 100 * round.recording.cpuSeconds / round.recording.wallSeconds;
      std::printf("round %zu: recording both tracks %.2f %% of a core (%.2f s CPU in %.1f s), %.0f switches/s; "
                  "ffmpeg anchor %.2f s CPU (%.2fx); encoder floor %.2f s CPU (%.2fx)\n",
                  index + 1, share, round.recording.cpuSeconds, round.recording.wallSeconds,
                  round.recording.switchesPerSecond, round.anchor, round.recording.cpuSeconds / round.anchor, round.floor,
                  round.recording.cpuSeconds / round.floor);
      shares.push_back(share);
      switches.push_back(round.recording.switchesPerSecond);
      anchorRatios.push_back(round.recording.cpuSeconds / round.anchor);
      floorRatios.push_back(round.recording.cpuSeconds / round.floor);
      floors.push_back(100 * round.floor / round.recording.wallSeconds);
    }
    std::printf("recording both tracks:         %.2f %% of a core, %.0f switches/s (median of the rounds)\n",
                median(shares), median(switches));
    std::printf("ffmpeg anchor, same streams:   the application takes %.2fx the anchor (median of the rounds)\n",
                median(anchorRatios));
    std::printf("encoder floor, same streams:   %.2f %% of a core; the application takes %.2fx the floor (median)\n",
                median(floors), median(floorRatios));
    std::printf("RSS once paired:               %.1f MiB (anonymous %.1f MiB)\n", mib(started.rssKiB),
                mib(started.anonymousKiB));
    std::printf("peak RSS while recording:      %.1f MiB (anonymous at its end %.1f MiB)\n", mib(recordingTo.peakKiB),
                mib(recordingTo.anonymousKiB));
    std::printf("RSS after the first recording: %.1f MiB\n", mib(rss.front()));
    std::printf("RSS after each short one:     ");
    for (std::size_t index = 1; index < rss.size(); ++index) std::printf(" %.1f", mib(rss[index]));
    std::printf(" MiB\n");
    std::printf("  of which anonymous:          %.1f,", mib(anonymous.front()));
    for (std::size_t index = 1; index < anonymous.size(); ++index) std::printf(" %.1f", mib(anonymous[index]));
    std::printf(" MiB\n");
    if (rss.size() > 2) {
      std::printf("RSS growth per recording:      %.2f MiB (after recording %zu vs after the first: %+.1f MiB)\n",
                  mib(rss.back() - rss[1]) / static_cast<double>(rss.size() - 2), rss.size(),
                  mib(rss.back() - rss.front()));
    }
    std::printf("peak RSS over the run:         %.1f MiB\n", mib(idleTo.peakKiB));
    std::printf("idle:                          %.3f %% of a core (%.2f s CPU in %.1f s), %.1f switches/s\n",
                100 * idle.cpuSeconds / idle.wallSeconds, idle.cpuSeconds, idle.wallSeconds, idle.switchesPerSecond);
    printThreads("recording", recordingFrom, recordingTo);
    printThreads("idle", idleFrom, idleTo);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "lw_app_costs: %s\n--- the application's log:\n%s\n", failure.what(), readText(log).c_str());
    result = 1;
  }
  lw::test::terminate(child, 20'000);
  ::close(reports[0]);
  ::close(commands[1]);
  return result;
}

bool flag(int argc, char** argv, const std::string& name) {
  for (int index = 1; index < argc; ++index) {
    if (argv[index] == name) return true;
  }
  return false;
}

int intArgument(int argc, char** argv, const std::string& name, int fallback) {
  for (int index = 1; index + 1 < argc; ++index) {
    if (argv[index] == name) return std::atoi(argv[index + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return runApplication(argc, argv, argv[2]);
    int busyLoops = intArgument(argc, argv, "--busy-loops", 0);
    for (int index = 1; index + 1 < argc; ++index) {
      if (argv[index] == std::string("--busy-loops") && argv[index + 1] == std::string("nproc")) {
        // As nproc counts: the processors this process may run on (taskset's few, when pinned).
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        busyLoops = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                        ? CPU_COUNT(&allowed)
                        : static_cast<int>(std::thread::hardware_concurrency());
      }
    }
    return drive(intArgument(argc, argv, "--record-seconds", 120), std::max(1, intArgument(argc, argv, "--rounds", 3)),
                 intArgument(argc, argv, "--short-recordings", 10), intArgument(argc, argv, "--idle-seconds", 60),
                 flag(argc, argv, "--speech"), busyLoops);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "lw_app_costs: %s\n", failure.what());
    return 1;
  }
}
