// A meeting recorded by the application's own process, which is then ended from outside in the
// middle of the recording: killed (a crash, a power cut, the out-of-memory killer) or told to
// terminate (a logout). The next start finds the recording, closes it and uploads it: every part
// committed before the end and the leftover part in progress, or a gap with its reason where the
// leftover could not be brought back. The process runs as a child (CompanionTestHost) on a
// private PipeWire server and Secret Service and against the fake deployment over TLS on
// loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_service/PrivateSecretService.h"
#include "platform/secret_service/UnansweredKeyringPrompter.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "state/StateEnumerations.h"
#include "support/ChildProcess.h"
#include "support/TempDirectory.h"
#include "app/shell/e2e/LongLivedTokens.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"
#include "support/pipewire/PrivatePipeWire.h"

extern char** environ;

namespace lw::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
  std::ifstream stream(file);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

class InterruptedRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "data"}) fs::create_directories(folder.path() / name);
    const fs::path authorityFile = folder.path() / "authority.pem";
    std::ofstream(authorityFile) << authority.certificatePEM();
    // The child's environment: this process's (the private buses and PipeWire's runtime folder)
    // with folders of the test's own.
    const std::map<std::string, std::string> overrides = {
        {"HOME", (folder.path() / "home").string()},
        {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
        {"XDG_DATA_HOME", (folder.path() / "data").string()},
        {"LW_TEST_CA_FILE", authorityFile.string()},
        {"LW_TEST_RESOURCES", LW_RESOURCES_DIR},
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!overrides.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
    scriptLongLivedTokens(deployment);
  }

  void TearDown() override {
    if (host > 0) {
      ::kill(host, SIGKILL);
      reap(host, 10'000);
    }
    if (input >= 0) ::close(input);
  }

  // Starts the application; its output goes to host-<n>.log.
  void startHost() {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    log = folder.path() / ("host-" + std::to_string(++starts) + ".log");
    host = spawn({LW_COMPANION_TEST_HOST}, environment, log.string(), pipeFds[0]);
    ::close(pipeFds[0]);
    if (input >= 0) ::close(input);
    input = pipeFds[1];
  }

  void tell(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Whether the log has the text past its first `from` characters, waited for up to `timeout`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) {
    return PrivatePipeWire::waitUntil([&] { return readText(log).find(text, from) != std::string::npos; }, timeout);
  }

  std::string stateLine(ConnectionState connection) const {
    return "state connection=" + std::to_string(static_cast<int>(connection)) + " ";
  }

  // The user saves the deployment and signs in; the browser's callback reaches the application
  // through a second instance's hand-over.
  void pair() {
    ASSERT_TRUE(waitForLog("settled=1", 60s)) << readText(log);
    tell("deployment " + deployment.baseURL());
    ASSERT_TRUE(waitForLog("deployment=1", 30s)) << readText(log);
    deployment.script("POST", "/api/v1/desktop/pairing-sessions",
                      ScriptedAnswer{201,
                                     R"({"pairing_session_id":"pairing_0001",)"
                                     R"("authorization_url":"https://127.0.0.1/desktop/authorize?session=pairing_0001",)"
                                     R"("expires_at":"2099-01-01T00:00:00Z"})",
                                     {}});
    std::optional<std::string> state;
    tell("pair");
    const bool asked = PrivatePipeWire::waitUntil(
        [&] {
          for (const RecordedRequest& request : deployment.requests()) {
            if (request.path == "/api/v1/desktop/pairing-sessions") {
              state = nlohmann::json::parse(request.body).at("state").get<std::string>();
            }
          }
          return state.has_value();
        },
        60s);
    ASSERT_TRUE(asked) << readText(log);
    ASSERT_TRUE(waitForLog("browser opened", 30s)) << readText(log);
    const EnvironmentLookup lookup = [this](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      for (const std::string& entry : environment) {
        if (entry.rfind(prefix, 0) == 0) return entry.c_str() + prefix.size();
      }
      return nullptr;
    };
    const auto socket = callbackSocketPath(lookup);
    ASSERT_TRUE(socket);
    EXPECT_EQ(handOverCallbackURL(*socket, "lumenwarden-companion://oauth/callback?code=code-0001&state=" + *state),
              CallbackHandoffResult::delivered);
    ASSERT_TRUE(waitForLog(stateLine(ConnectionState::paired), 60s)) << readText(log);
  }

  fs::path recordingsRoot() const { return folder.path() / "data" / "Lumenwarden Companion" / "Recordings"; }

  // The one recording's manifest, once there is one.
  std::optional<nlohmann::json> manifest() const {
    if (!fs::exists(recordingsRoot())) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(recordingsRoot())) {
      const fs::path file = entry.path() / "manifest.json";
      if (!entry.is_directory() || !fs::exists(file)) continue;
      try {
        return nlohmann::json::parse(readText(file));
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }

  static std::size_t partsOf(const nlohmann::json& manifest, const std::string& track) {
    std::size_t count = 0;
    for (const auto& part : manifest.at("parts")) count += part.at("track") == track ? 1 : 0;
    return count;
  }

  // A meeting application records the microphone while the system plays: the application offers
  // the recording and the user confirms it. Returns once the microphone has two parts committed
  // and a few seconds of the third are encoded.
  void recordPastTwoParts() {
    pipewire.playToneIntoDefaultSink(440, 180);
    pipewire.feedToneIntoSource(1'000, 180);
    meeting = pipewire.startRecorder("Meeting App");
    ASSERT_TRUE(PrivatePipeWire::waitUntil(
        [&] {
          const auto found = manifest();
          if (found) noteCommittedParts(*found);
          return found && partsOf(*found, "microphone") >= 2;
        },
        150s))
        << readText(log);
    for (int step = 0; step < 50; ++step) {
      std::this_thread::sleep_for(100ms);
      if (const auto found = manifest()) noteCommittedParts(*found);
    }
    const auto open = manifest();
    ASSERT_TRUE(open);
    noteCommittedParts(*open);
    EXPECT_FALSE(open->contains("ended_at")) << "closed before the end came";
    committedBefore = open->at("parts").size();
    recordingID = open->at("client_recording_id").get<std::string>();
  }

  // Where each track's last committed part ends, and when the test first saw it: the track has
  // captured at least that long past its end since.
  void noteCommittedParts(const nlohmann::json& found) {
    for (const auto& part : found.at("parts")) {
      const std::string track = part.at("track").get<std::string>();
      const std::int64_t end = part.at("offset_ms").get<std::int64_t>() + part.at("duration_ms").get<std::int64_t>();
      auto& seen = committedEnds[track];
      if (end > seen.first) seen = {end, std::chrono::steady_clock::now()};
    }
  }

  // After a kill: each track kept what it had captured up to about a second before the end.
  void expectAtMostASecondLost() {
    const auto closed = manifest();
    ASSERT_TRUE(closed);
    for (const auto& [track, seen] : committedEnds) {
      const auto captured =
          std::chrono::duration_cast<std::chrono::milliseconds>(killedAt - seen.second).count();
      std::int64_t end = 0;
      for (const auto& part : closed->at("parts")) {
        if (part.at("track") != track) continue;
        end = std::max(end, part.at("offset_ms").get<std::int64_t>() + part.at("duration_ms").get<std::int64_t>());
      }
      // The fragment in progress, the encoder's and the drain's few hundred milliseconds.
      EXPECT_GE(end - seen.first, captured - 1'500)
          << track << ": " << captured << " ms captured past " << seen.first << " ms, kept until " << end << " ms";
    }
  }

  // The closed recording is uploaded part by part and finalized; its parts run without a seam
  // on each track, or a gap with its reason covers the seam; no plaintext stays.
  void expectClosedAndUploaded() {
    ASSERT_TRUE(PrivatePipeWire::waitUntil(
        [&] {
          for (const RecordedRequest& request : deployment.requests()) {
            if (request.method == "POST" && request.path.ends_with("/finalize")) return true;
          }
          return false;
        },
        120s))
        << readText(log);
    const auto closed = manifest();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->contains("ended_at"));
    EXPECT_GE(closed->at("parts").size(), committedBefore);

    std::set<std::string> uploaded;
    for (const RecordedRequest& request : deployment.requests()) {
      if (request.method != "PUT" || request.path.find("/parts/") == std::string::npos) continue;
      uploaded.insert(request.path.substr(request.path.find("/parts/") + 7));
    }
    std::map<std::string, std::vector<nlohmann::json>> tracks;
    for (const auto& part : closed->at("parts")) {
      const std::string track = part.at("track").get<std::string>();
      EXPECT_TRUE(uploaded.contains(track + "/" + std::to_string(part.at("sequence").get<std::int64_t>())))
          << track << " part " << part.at("sequence") << " was not uploaded";
      tracks[track].push_back(part);
    }
    for (const auto& [track, parts] : tracks) {
      for (std::size_t index = 1; index < parts.size(); ++index) {
        const std::int64_t end = parts[index - 1].at("offset_ms").get<std::int64_t>() +
                                 parts[index - 1].at("duration_ms").get<std::int64_t>();
        const std::int64_t start = parts[index].at("offset_ms").get<std::int64_t>();
        bool covered = std::abs(start - end) <= 1;
        for (const auto& gap : closed->at("gaps")) {
          if (gap.at("track") == track && std::abs(gap.at("start_offset_ms").get<std::int64_t>() - end) <= 1) {
            covered = true;
          }
        }
        EXPECT_TRUE(covered) << track << " part " << index << " starts at " << start << " ms, after " << end;
      }
    }
    for (const auto& gap : closed->at("gaps")) EXPECT_FALSE(gap.at("reason").get<std::string>().empty());
    const fs::path privateFolder = recordingsRoot() / recordingID / "private";
    EXPECT_TRUE(!fs::exists(privateFolder) || fs::is_empty(privateFolder));
  }

  TempDirectory folder;
  PrivateSecretService secretService;
  PrivatePipeWire pipewire;
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};
  std::vector<std::string> environment;
  fs::path log;
  int starts = 0;
  pid_t host = -1;
  int input = -1;
  pid_t meeting = -1;
  std::size_t committedBefore = 0;
  std::map<std::string, std::pair<std::int64_t, std::chrono::steady_clock::time_point>> committedEnds;
  std::chrono::steady_clock::time_point killedAt;
  std::string recordingID;
};

TEST_F(InterruptedRecordingTest, AKilledRecordingIsClosedAndUploadedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(recordPastTwoParts());
  killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  reap(host, 10'000);
  host = -1;
  pipewire.stopRecorder(meeting);
  const auto left = manifest();
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->contains("ended_at"));

  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(waitForLog("Interrupted recording " + recordingID + " closed", 60s)) << readText(log);
  ASSERT_NO_FATAL_FAILURE(expectClosedAndUploaded());
  expectAtMostASecondLost();
}

TEST_F(InterruptedRecordingTest, ATerminatedRecordingIsClosedAndUploaded) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(recordPastTwoParts());
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  const int status = reap(host, 60'000);
  host = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(log);
  pipewire.stopRecorder(meeting);
  // The shutdown closed it: nothing is left for the next start to recover.
  const auto left = manifest();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->contains("ended_at")) << readText(log);

  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(expectClosedAndUploaded());
  EXPECT_EQ(readText(log).find("Interrupted recording"), std::string::npos);
}

// The keyring locked when the application starts again after a kill, its unlock prompt up and
// nobody answering: the recording stays open with what it left, and every call of the launch that
// meets the locked keyring waits on the one prompt; once the keyring is unlocked another way, the
// recording is closed by itself, the prompt is still up and the daemon still runs.
TEST_F(InterruptedRecordingTest, ARecordingLeftForALockedKeyringIsClosedOnceItIsUnlocked) {
  UnansweredKeyringPrompter user(secretService.busAddress());
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(recordPastTwoParts());
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  reap(host, 10'000);
  host = -1;
  pipewire.stopRecorder(meeting);

  secretService.lockLoginKeyring();
  ASSERT_NO_FATAL_FAILURE(startHost());
  // The keychain's own call limit passes with the prompt up.
  ASSERT_TRUE(waitForLog("Interrupted recording " + recordingID + " stays open: keyUnavailable", 180s))
      << readText(log);
  EXPECT_FALSE(manifest()->contains("ended_at"));
  EXPECT_EQ(user.shown(), 1);

  secretService.unlockLoginKeyringWithoutPrompt();
  ASSERT_TRUE(waitForLog("Interrupted recording " + recordingID + " closed", 60s)) << readText(log);
  EXPECT_TRUE(manifest()->contains("ended_at"));
  EXPECT_EQ(user.shown(), 1);
  EXPECT_EQ(user.withdrawn(), 0);
  EXPECT_TRUE(secretService.keyringRunning());
}

// A meeting starts while the login keyring is locked, its unlock prompt up and nobody answering,
// and the user logs out before the keychain's minute has passed: the application ends by the
// bound of a signalled stop, not the keyring's minute, the recording's key stays pending on disk,
// and the next start after the unlock seals and uploads what was captured.
TEST_F(InterruptedRecordingTest, AQuitWhileTheMeetingsKeyWaitsForTheLockedKeyringEndsAndKeepsItsAudio) {
  UnansweredKeyringPrompter user(secretService.busAddress());
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(pair());
  secretService.lockLoginKeyring();
  pipewire.playToneIntoDefaultSink(440, 180);
  pipewire.feedToneIntoSource(1'000, 180);
  meeting = pipewire.startRecorder("Meeting App");
  const auto pendingKeyFolder = [&]() -> std::optional<fs::path> {
    if (!fs::exists(recordingsRoot())) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(recordingsRoot())) {
      if (fs::exists(entry.path() / "key-pending")) return entry.path();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return pendingKeyFolder().has_value(); }, 120s)) << readText(log);
  ASSERT_TRUE(user.awaitShown(1));
  recordingID = pendingKeyFolder()->filename().string();
  std::this_thread::sleep_for(5s);

  // The recording's close asks the keychain for its key once more, and the stop a signal asks for
  // ends the application at its own bound: the keychain's minute is not waited for.
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  const int status = reap(host, 50'000);
  host = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(log);
  pipewire.stopRecorder(meeting);
  EXPECT_TRUE(fs::exists(recordingsRoot() / recordingID / "key-pending"));
  EXPECT_EQ(user.shown(), 1);

  secretService.unlockLoginKeyringWithoutPrompt();
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(expectClosedAndUploaded());
  EXPECT_FALSE(fs::exists(recordingsRoot() / recordingID / "key-pending"));
  EXPECT_FALSE(manifest()->at("parts").empty());
  EXPECT_TRUE(secretService.keyringRunning());
}

// The folder of each recording in the spool, by its id.
std::vector<fs::path> recordingFolders(const fs::path& root) {
  std::vector<fs::path> folders;
  if (!fs::exists(root)) return folders;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory() && fs::exists(entry.path() / "manifest.json")) folders.push_back(entry.path());
  }
  return folders;
}

bool closedManifest(const fs::path& folder) {
  try {
    return nlohmann::json::parse(readText(folder / "manifest.json")).contains("ended_at");
  } catch (const std::exception&) {
    return false;
  }
}

// A meeting recorded while the login keyring is locked, its unlock prompt up and nobody answering,
// and stopped by the user before the keyring is unlocked: the stop does not wait for the keyring.
// The application listens again at once, its next meeting is recorded while the first waits for
// its key, and once the keyring is unlocked another way the first is closed with the stop's own
// end, uploaded and finalized without the user. Then a menu Quit while the keyring is locked again
// ends the application within seconds, and the next launch finishes what it left.
TEST_F(InterruptedRecordingTest, AStopWhileTheKeyringIsLockedNeitherWaitsForItNorLosesTheRecording) {
  using Clock = std::chrono::steady_clock;
  UnansweredKeyringPrompter user(secretService.busAddress());
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(pair());
  secretService.lockLoginKeyring();
  pipewire.playToneIntoDefaultSink(440, 600);
  pipewire.feedToneIntoSource(1'000, 600);
  meeting = pipewire.startRecorder("Meeting App");
  const auto waitingForKey = [&] {
    std::vector<fs::path> waiting;
    for (const fs::path& recording : recordingFolders(recordingsRoot())) {
      if (fs::exists(recording / "key-pending")) waiting.push_back(recording);
    }
    return waiting;
  };
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return waitingForKey().size() == 1; }, 120s)) << readText(log);
  const fs::path first = waitingForKey().front();
  ASSERT_TRUE(user.awaitShown(1));
  std::this_thread::sleep_for(5s);

  pipewire.stopRecorder(meeting);
  const Clock::time_point stopped = Clock::now();
  std::size_t logged = readText(log).size();
  tell("stop");
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return fs::exists(first / "stop-awaiting-key.json"); }, 30s))
      << readText(log);
  ASSERT_TRUE(waitForLog("session=0 ", 30s, logged)) << readText(log);
  const auto stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  std::printf("stop with the keyring locked: listening again after %lld ms\n", static_cast<long long>(stopTook.count()));
  EXPECT_FALSE(closedManifest(first));

  // The next meeting is recorded while the first waits.
  meeting = pipewire.startRecorder("Second Meeting");
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return recordingFolders(recordingsRoot()).size() == 2; }, 120s))
      << readText(log);
  EXPECT_TRUE(fs::exists(first / "stop-awaiting-key.json"));
  EXPECT_EQ(user.shown(), 1);
  std::this_thread::sleep_for(5s);
  pipewire.stopRecorder(meeting);
  logged = readText(log).size();
  tell("stop");
  ASSERT_TRUE(waitForLog("session=0 ", 30s, logged)) << readText(log);

  // Unlocked another way: both are closed, uploaded and finalized without the user.
  const Clock::time_point unlocked = Clock::now();
  secretService.unlockLoginKeyringWithoutPrompt();
  ASSERT_TRUE(PrivatePipeWire::waitUntil(
      [&] {
        const auto folders = recordingFolders(recordingsRoot());
        return std::all_of(folders.begin(), folders.end(), closedManifest);
      },
      60s))
      << readText(log);
  std::printf("closed %lld ms after the unlock\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - unlocked).count()));
  const nlohmann::json closed = nlohmann::json::parse(readText(first / "manifest.json"));
  EXPECT_FALSE(fs::exists(first / "stop-awaiting-key.json"));
  EXPECT_FALSE(closed.at("parts").empty());
  ASSERT_TRUE(PrivatePipeWire::waitUntil(
      [&] {
        std::size_t finalized = 0;
        for (const RecordedRequest& request : deployment.requests()) {
          finalized += request.method == "POST" && request.path.ends_with("/finalize") ? 1 : 0;
        }
        return finalized >= 2;
      },
      120s))
      << [&] {
           std::string requests;
           for (const RecordedRequest& request : deployment.requests()) {
             requests += request.method + " " + request.path + " " + request.body.substr(0, 600) + "\n";
           }
           for (const fs::path& recording : recordingFolders(recordingsRoot())) {
             requests += readText(recording / "manifest.json") + "\n";
           }
           return requests;
         }()
      << readText(log);
  EXPECT_EQ(user.shown(), 1);

  // A meeting, the keyring locked again, and the menu's Quit: the application ends within seconds.
  secretService.lockLoginKeyring();
  meeting = pipewire.startRecorder("Third Meeting");
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return waitingForKey().size() == 1; }, 120s)) << readText(log);
  const fs::path third = waitingForKey().front();
  std::this_thread::sleep_for(3s);
  const Clock::time_point quit = Clock::now();
  tell("quit");
  const int status = reap(host, 20'000);
  const auto quitTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit);
  host = -1;
  std::printf("quit with the keyring locked: ended after %lld ms\n", static_cast<long long>(quitTook.count()));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(log);
  pipewire.stopRecorder(meeting);
  EXPECT_TRUE(fs::exists(third / "stop-awaiting-key.json"));

  secretService.unlockLoginKeyringWithoutPrompt();
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return closedManifest(third); }, 60s)) << readText(log);
  EXPECT_FALSE(fs::exists(third / "stop-awaiting-key.json"));
  EXPECT_FALSE(fs::exists(third / "key-pending"));
  EXPECT_TRUE(secretService.keyringRunning());
}

}  // namespace
}  // namespace lw::test
