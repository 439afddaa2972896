// A part upload — decrypted out of the spool through the part stream, sent by the recordings
// client over the libcurl transport — against a plain libcurl PUT of the same bytes from memory,
// both to the same fake deployment over loopback TLS in the same run. Each iteration sends one
// of each, so the ratio compares like with like on a machine whose load changes.
//
// The deployment runs in a child process: the heap counted here is the uploading side's alone.
// Peak in flight: the most the heap held during one upload above what it held before it.
// Goals: at least half of curl's throughput, at most 512 KiB in flight per upload.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HeapCounter.h"
#include "core/Crypto.h"
#include "core/Text.h"
#include "platform/curl/CurlHttpTransport.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolBenchSupport.h"
#include "support/deployment/FakeDeployment.h"
#include "upload_api/RecordingUploadHttpClient.h"

namespace lw {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRecordingID = "rec-bench-0001";
constexpr const char* kServerRecordingID = "recording_0001";
constexpr const char* kAccessToken = "access.token-0001";
constexpr const char* kPartKey = "part-key-ffffffffffffffffffffffffffffffffffffffff";

// The fake deployment in a child process, up until the benchmark ends.
struct DeploymentProcess {
  std::string baseURL;
  std::string certificatePEM;
  pid_t child = -1;
  int pipe = -1;

  void stop() const {
    ::close(pipe);
    ::waitpid(child, nullptr, 0);
  }
};

DeploymentProcess startDeployment() {
  const test::TestCertificateAuthority authority("Lumenwarden Bench CA");
  int toParent[2];
  int fromParent[2];
  if (::pipe(toParent) != 0 || ::pipe(fromParent) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(toParent[0]);
    ::close(fromParent[1]);
    test::FakeDeployment deployment(authority);
    const std::string url = deployment.baseURL() + "\n";
    if (::write(toParent[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) ::_exit(1);
    // Until the parent goes (its end of the pipe closes with it), forgetting what it logged.
    pollfd parent{fromParent[0], POLLIN, 0};
    while (::poll(&parent, 1, 200) == 0) deployment.forgetRequests();
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(fromParent[0]);
  std::string url;
  char c = 0;
  while (::read(toParent[0], &c, 1) == 1 && c != '\n') url += c;
  if (url.empty()) throw std::runtime_error("the deployment did not start");
  ::close(toParent[0]);
  return {url, authority.certificatePEM(), child, fromParent[1]};
}

const DeploymentProcess* deployment = nullptr;

std::vector<std::uint8_t> randomBytes(std::int64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  crypto::randomBytes(bytes);
  return bytes;
}

// A recording with one stored part in a spool on tmpfs.
struct StoredRecording {
  // Each upload opens the part on `blocking`, as the application's blocking pool does.
  StoredRecording(std::int64_t size, asio::any_io_executor blocking) : plaintext(randomBytes(size)) {
    spool->createRecording(bench::openManifest(kRecordingID));
    const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, bench::kCodec);
    bench::writeFile(handle.destination, plaintext);
    const SpoolPart part = spool->commitPart(handle, 0, 30'000, bench::timingOf(0));
    metadata = RecordingPartMetadata::fromSpoolPart(part, bench::kCodec);
    body = makeReplayablePartBody(std::move(blocking), spool, std::string(kRecordingID), part);
  }

  bench::ScratchFolder scratch;
  SpoolLockRegistry locks;
  std::shared_ptr<EncryptedSpool> spool = std::make_shared<EncryptedSpool>(
      scratch.path() / "Recordings", std::make_shared<bench::FixedKeyStore>(), std::make_shared<SystemRandomness>(),
      std::make_shared<FileSystemCapacity>(), std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
  std::vector<std::uint8_t> plaintext;
  RecordingPartMetadata metadata;
  ReplayablePartBody body;
};

asio::awaitable<RecordingPartAcknowledgement> uploadOnce(RecordingUploadHttpClient* api, const StoredRecording* part) {
  // Each argument in a statement of its own: g++ 12 destroys an aggregate temporary of a
  // co_await expression twice.
  DeploymentURL url = DeploymentURL::validate(deployment->baseURL);
  std::string operation =
      partIdempotencyKey(part->metadata.track, part->metadata.sequence, part->metadata.plaintextSHA256);
  std::string token = kAccessToken;
  std::string recordingID = kServerRecordingID;
  std::string key = kPartKey;
  std::optional<std::string> noAuthorization;
  co_return co_await api->uploadPart(std::move(url), std::move(token), std::move(recordingID), part->metadata,
                                     part->body, std::move(operation), std::move(key), std::move(noAuthorization));
}

// libcurl on its own: one easy handle per PUT, the same trust and the same part headers, the
// bytes read from memory.
struct MemoryReader {
  const std::vector<std::uint8_t>* bytes;
  std::size_t offset = 0;
};

std::size_t readMemory(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<MemoryReader*>(user);
  const std::size_t n = std::min(size * count, reader->bytes->size() - reader->offset);
  std::memcpy(buffer, reader->bytes->data() + reader->offset, n);
  reader->offset += n;
  return n;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void curlPut(const StoredRecording& part) {
  CURL* easy = curl_easy_init();
  const std::string url = deployment->baseURL + "api/v1/desktop/recordings/" + kServerRecordingID +
                          "/parts/microphone/0";
  curl_slist* headers = nullptr;
  for (const std::string& line :
       {std::string("Authorization: Bearer ") + kAccessToken, std::string("Content-Type: audio/mp4"),
        std::string("Idempotency-Key: ") + kPartKey, "X-Plaintext-SHA256: " + part.metadata.plaintextSHA256,
        std::string("Expect:"), std::string("Accept:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  MemoryReader reader{&part.plaintext};
  curl_blob blob{const_cast<char*>(deployment->certificatePEM.data()), deployment->certificatePEM.size(),
                 CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(part.plaintext.size()));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, readMemory);
  curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (result != CURLE_OK || status != 201) throw std::runtime_error("curl PUT failed");
}

// Runs the work and returns how long it took and the most the heap rose above where it began.
template <class Work>
std::pair<double, std::int64_t> measured(Work work) {
  bench::resetHeapPeak();
  const std::int64_t before = bench::heapLiveBytes();
  const Clock::time_point start = Clock::now();
  work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, bench::heapPeakBytes() - before};
}

void BM_PartUploadBesideCurlPut(benchmark::State& state) {
  asio::io_context context;
  const StoredRecording part(state.range(0), context.get_executor());
  CurlHttpTransport transport(deployment->certificatePEM);
  RecordingUploadHttpClient api(transport);
  auto upload = [&] {
    std::future<RecordingPartAcknowledgement> done = asio::co_spawn(context, uploadOnce(&api, &part), asio::use_future);
    context.restart();
    context.run();
    done.get();
  };
  // The first transfer of each kind sets up what the process keeps: not in flight.
  upload();
  curlPut(part);

  double ours = 0;
  double curl = 0;
  std::int64_t oursPeak = 0;
  std::int64_t curlPeak = 0;
  for (auto _ : state) {
    const auto [oursSeconds, oursBytes] = measured(upload);
    const auto [curlSeconds, curlBytes] = measured([&] { curlPut(part); });
    ours += oursSeconds;
    curl += curlSeconds;
    oursPeak = std::max(oursPeak, oursBytes);
    curlPeak = std::max(curlPeak, curlBytes);
    state.SetIterationTime(oursSeconds);
  }
  const double bytes = static_cast<double>(state.range(0)) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["upload_MiBps"] = bytes / ours / (1 << 20);
  state.counters["curl_MiBps"] = bytes / curl / (1 << 20);
  state.counters["ratio"] = curl / ours;
  state.counters["peak_in_flight_KiB"] = static_cast<double>(oursPeak) / 1024;
  state.counters["curl_peak_KiB"] = static_cast<double>(curlPeak) / 1024;
}
BENCHMARK(BM_PartUploadBesideCurlPut)
    ->ArgName("bytes")
    ->Arg(240 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(8 * 1024 * 1024)
    ->UseManualTime()
    // The machine is shared: a few repetitions of at least a second each, their median read.
    ->MinTime(1.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw

int main(int argc, char** argv) {
  // Before any thread exists: the child starts from a copy of this one thread.
  const lw::DeploymentProcess process = lw::startDeployment();
  lw::deployment = &process;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  process.stop();
  return 0;
}
