// The recordings client over the libcurl transport, against a fake deployment over real TLS,
// with part bodies streamed out of a real spool.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TransportHarness.h"
#include "core/Crypto.h"
#include "core/Json.h"
#include "core/Text.h"
#include "core/async/BlockingPool.h"
#include "core/async/BlockingService.h"
#include "core/async/Task.h"
#include "platform/curl/CurlHttpTransport.h"
#include "records/WireJson.h"
#include "support/SpoolStoreFixture.h"
#include "support/deployment/FakeDeployment.h"
#include "upload_api/RecordingUploadHttpClient.h"

namespace lw::test {
namespace {

using ApiHeaders = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAccessToken = "access.token-0001";
constexpr const char* kClientRecordingID = "client_recording_0001";
// The server's id for the recording. It is the third segment from the end in kFinalizePath and the
// last one in kReadPath, so a new value here has to be carried into those paths and kApiPartPath
// too.
constexpr const char* kApiServerRecordingID = "recording_0001";
constexpr const char* kCreateKey = "create-key-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kFinalizeKey = "finalize-key-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
constexpr const char* kPartKey = "part-key-ffffffffffffffffffffffffffffffffffffffff";
constexpr const char* kReuploadSecret = "reupload.secret-0001";
constexpr const char* kCreatePath = "/api/v1/desktop/recordings";
constexpr const char* kReadPath = "/api/v1/desktop/recordings/recording_0001";
constexpr const char* kFinalizePath = "/api/v1/desktop/recordings/recording_0001/finalize";
// Ends in the track and sequence of systemPart_. If the fixture stored its large part under
// another number, answers scripted for this path would no longer meet the upload.
constexpr const char* kApiPartPath = "/api/v1/desktop/recordings/recording_0001/parts/system/12";

// Carries the same client recording id as createIdentity(). The client compares the two and
// refuses a create whose identity names another recording.
RecordingCreateRequest createRequest() {
  RecordingCreateRequest request;
  request.clientRecordingID = kClientRecordingID;
  request.startedAt = "2026-12-16T12:00:00Z";
  request.startTimeZone = RecordingStartTimeZone{"Europe/Zurich", 60};
  request.observedTarget = RecordingObservedTarget::validated("unknown", std::nullopt);
  return request;
}

// The operation name counts as well as the key: a create sent with finalizeIdentity(), or a
// finalize sent with this one, ends as invalidRequest before anything goes out.
RecordingOperationIdentity createIdentity() { return {kClientRecordingID, "create", kCreateKey}; }
RecordingOperationIdentity finalizeIdentity() { return {kClientRecordingID, "finalize", kFinalizeKey}; }

std::string upper(std::string text) {
  // Goes through unsigned char because std::toupper is undefined for a negative value other than
  // EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "ok", or the error as "retryable(7000)", "actionRequired(digest_conflict)", "rejected", ….
std::string uploadOutcome(const std::exception_ptr& error) {
  // A null pointer means that the call threw nothing.
  if (!error) return "ok";
  try {
    std::rethrow_exception(error);
  } catch (const RecordingUploadError& e) {
    const std::string name = toString(e.errorCase());
    // The wait is added in milliseconds when there is one, so a Retry-After of 7 seconds reads
    // "retryable(7000)", while an answer without a usable hint reads plain "retryable". Tests can
    // thus tell a missing wait from a wrong one.
    if (const auto* retryable = std::get_if<RecordingUploadError::Retryable>(&e.errorCase())) {
      return retryable->retryAfterMilliseconds ? name + "(" + std::to_string(*retryable->retryAfterMilliseconds) + ")"
                                               : name;
    }
    if (const auto* action = std::get_if<RecordingUploadError::ActionRequired>(&e.errorCase())) {
      return name + "(" + action->code + ")";
    }
    return name;
  } catch (...) {
    // No test expects this text, so an exception of a foreign type leaking out of the client fails
    // the comparison instead of passing for some upload error.
    return "not a recording upload error";
  }
}

// A part as the upload sends it: its plaintext, its metadata and a body streamed from the spool.
struct StoredPart {
  // Kept beside the body so that a test can compare what the deployment received with what was put
  // into the spool, without reading it back.
  std::string plaintext;
  RecordingPartMetadata metadata;
  // Holds the announced contentLength and a makeStream function that opens the bytes. Copies of a
  // StoredPart can therefore be altered, or sent twice, without touching the stored file.
  ReplayablePartBody body;
};

// Runs as a spawned task that outlives the statement starting it, hence the deployment and the
// part are taken by value into the coroutine's frame and the result goes through a shared pointer.
// The client is a plain pointer and must outlive the task.
asio::awaitable<void> uploadInto(RecordingUploadHttpClient* api, DeploymentURL deployment, StoredPart part,
                                 std::shared_ptr<std::string> into) {
  // Each argument in a statement of its own: g++ 12 destroys an aggregate temporary of a
  // co_await expression twice.
  std::string operation = partIdempotencyKey(part.metadata.track, part.metadata.sequence, part.metadata.plaintextSHA256);
  std::string accessToken = kAccessToken;
  std::string recordingID = kApiServerRecordingID;
  std::string key = kPartKey;
  // Left empty: this is an ordinary upload, whose operation key is derived from the part itself.
  std::optional<std::string> noAuthorization;
  try {
    co_await api->uploadPart(std::move(deployment), std::move(accessToken), std::move(recordingID), part.metadata,
                             part.body, std::move(operation), std::move(key), std::move(noAuthorization));
    *into = "ok";
  } catch (...) {
    *into = uploadOutcome(std::current_exception());
  }
}

// Wires one client to one fake deployment and fills a real spool before each test. Members are
// initialised in the order they are declared, and later ones use earlier ones: the deployment and
// the transport need the authority, the client needs the transport, and systemPart_ needs
// context_, shared_ and the created recording. Reordering them breaks the set-up.
class RecordingUploadAPITest : public SpoolStoreTest {
 protected:
  // Names a request in the table tests. run() makes the call and endpointOf() gives the method and
  // path to script for it, so a new value needs a case in both.
  enum class Call { create, read, finalize, part };

  RecordingUploadAPITest()
      : deployment_(authority_), transport_(authority_.certificatePEM()), api_(transport_, kTimeouts) {}

  DeploymentURL url() const { return DeploymentURL::validate(deployment_.baseURL()); }

  // Stores the part and describes it as the lifecycle would.
  StoredPart storeUploadPart(SpoolTrack track, std::int64_t sequence, std::size_t size, SpoolPartTiming timing) {
    // The pattern's seed follows the sequence: part 12 is filled from seed 13.
    const std::vector<std::uint8_t> bytes = patternBytes(size, static_cast<std::uint32_t>(sequence + 1));
    // The order is fixed: the reservation names the destination, the plaintext is written there,
    // and the commit turns the handle into the SpoolPart that the metadata and the body are made
    // from.
    const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, track, sequence, kPartCodec);
    writeFileBytes(handle.destination, bytes);
    // Parts lie end to end at 30 seconds each, so sequence 12 starts at 12 × 30,000 = 360,000 ms.
    // The header test expects that number.
    const SpoolPart part = spool->commitPart(handle, sequence * 30'000, 30'000, timing);
    const RecordingPartMetadata metadata = RecordingPartMetadata::fromSpoolPart(part, kPartCodec);
    // The body reads through shared_, not through the spool that wrote the part, and is tied to
    // context_, which a test has to run for the upload to progress.
    return {std::string(bytes.begin(), bytes.end()), metadata,
            makeReplayablePartBody(context_.get_executor(), shared_, std::string(kRecordingID), part)};
  }

  // The operation key the client expects for an ordinary upload. It depends on track, sequence and
  // digest, and the client refuses a part whose key was made for another sequence.
  static std::string partKey(const RecordingPartMetadata& metadata) {
    return partIdempotencyKey(metadata.track, metadata.sequence, metadata.plaintextSHA256);
  }

  // Runs the call to its end on context_ and reduces it to the text of uploadOutcome(). The
  // returned value is dropped, so "ok" says that the client accepted the answer, not what it
  // decoded.
  template <class T>
  std::string outcome(asio::awaitable<T> call) {
    try {
      runToEnd(context_, std::move(call));
      return "ok";
    } catch (...) {
      return uploadOutcome(std::current_exception());
    }
  }

  // Passes no re-upload authorization, which is why partKey() is the right operation key here.
  // With an authorization the client wants a re-upload operation instead and refuses a part key.
  asio::awaitable<RecordingPartAcknowledgement> upload(const StoredPart& part) {
    return api_.uploadPart(url(), kAccessToken, kApiServerRecordingID, part.metadata, part.body, partKey(part.metadata),
                           kPartKey, std::nullopt);
  }

  // The call with arguments that pass every check.
  std::string run(Call call) {
    switch (call) {
      case Call::create: return outcome(api_.createRecording(url(), kAccessToken, createRequest(), createIdentity()));
      // Asks for a fresh read, the variant that sends "Cache-Control: no-cache".
      case Call::read: return outcome(api_.readRecording(url(), kAccessToken, kApiServerRecordingID, true));
      case Call::finalize:
        return outcome(api_.finalizeRecording(url(), kAccessToken, kApiServerRecordingID, finalizeRequest(), finalizeIdentity()));
      case Call::part: return outcome(upload(systemPart_));
    }
    // Reached only by a value outside the enumeration; it equals no expected outcome, so the row
    // fails.
    return "?";
  }

  // Must name the endpoint that run() really calls. Otherwise a scripted answer would wait at a
  // path nobody asks for and the call would get the deployment's default answer.
  static std::pair<const char*, const char*> endpointOf(Call call) {
    switch (call) {
      case Call::create: return {"POST", kCreatePath};
      case Call::read: return {"GET", kReadPath};
      case Call::finalize: return {"POST", kFinalizePath};
      case Call::part: return {"PUT", kApiPartPath};
    }
    return {"", ""};
  }

  // The request contains its own digest, so it is built twice: a draft with a filler of 64 zeros
  // gives canonicalFinalizeSHA256() something to hash, and the second request carries the result.
  RecordingFinalizeRequest finalizeRequest() const {
    std::vector<RecordingPartMetadata> parts = {systemPart_.metadata};
    const RecordingFinalizeRequest draft = RecordingFinalizeRequest::validate(
        std::string(64, '0'), "2026-12-16T12:06:00Z", 1, "monotonic_relative_ns", parts, {}, {});
    // The other arguments must match the draft's exactly, or the digest would belong to a
    // different request.
    return RecordingFinalizeRequest::validate(canonicalFinalizeSHA256(draft), "2026-12-16T12:06:00Z", 1,
                                              "monotonic_relative_ns", parts, {}, {});
  }

  // The status of the fake deployment as the client decodes it.
  static RecordingStatus statusOf(const std::string& body) { return RecordingStatus::fromJson(json::parseStrict(body)); }

  // Short enough that a test of a time-out ends quickly, long enough for a loaded machine.
  // Generous: a loaded machine running the sanitizer build can take seconds over a handshake.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)};
  // Only for answers the deployment holds back on purpose.
  static constexpr HttpTimeouts kShortTimeouts{std::chrono::seconds(5), std::chrono::seconds(5)};

  asio::io_context context_;
  // Signs for the deployment and is the root the transport trusts. A test can start a second
  // deployment from it that the same transport accepts.
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_;
  CurlHttpTransport transport_;
  RecordingUploadHttpClient api_;
  // The instance the bodies stream through, over the same root and lock as the one that wrote.
  std::shared_ptr<EncryptedSpool> shared_ = makeSpool();
  // The comma expression runs createRecording() during member initialisation and stores true. It
  // stands before systemPart_ because parts are reserved under this recording; the flag itself
  // carries no information.
  const bool recordingCreated_ = (spool->createRecording(openManifest()), true);
  // The system track's part 12, after eleven small ones: four chunks and a bit, so that the
  // pipe hands over more than one frame.
  StoredPart systemPart_ = [this] {
    // Sequences 0 to 11 go in first, at 100 bytes each, so that the large part follows them as
    // number 12. Their descriptions are dropped since no test sends them.
    for (std::int64_t sequence = 0; sequence < 12; ++sequence) {
      storeUploadPart(SpoolTrack::system, sequence, 100, partTiming(sequence));
    }
    return storeUploadPart(SpoolTrack::system, 12, 200'000, partTiming(12));
  }();
};

TEST_F(RecordingUploadAPITest, SendsEveryRequestWithItsHeadersInOrder) {
  const DeploymentURL deployment = url();
  // A part with unavailable timing has no clock epoch and no start or end offsets, so those three
  // headers must be missing below, while its frame count of 19,744 is still sent.
  const StoredPart unaligned =
      storeUploadPart(SpoolTrack::microphone, 0, 1'234, SpoolPartTiming{SpoolPartTiming::Unavailable{19'744}});
  // A re-upload has an operation key of its own form, not one derived from the part. It goes with
  // the re-upload secret in the call further down.
  const std::string reuploadOperation = "reupload_" + std::string(64, 'a');

  EXPECT_EQ(runToEnd(context_, api_.createRecording(deployment, kAccessToken, createRequest(), createIdentity())),
            statusOf(FakeDeployment::createdRecordingBody(kClientRecordingID, false)));
  // The deployment answers reads with "Cache-Control: no-store": proof only for a fresh read.
  EXPECT_EQ(runToEnd(context_, api_.readRecording(deployment, kAccessToken, kApiServerRecordingID, true)),
            (RecordingStatusRead{statusOf(FakeDeployment::recordingStatusBody(kApiServerRecordingID)), true}));
  // Same answer as before, but not asked for as fresh: the status is equal, the proof is false,
  // and the request must carry no Cache-Control.
  EXPECT_EQ(runToEnd(context_, api_.readRecording(deployment, kAccessToken, kApiServerRecordingID, false)),
            (RecordingStatusRead{statusOf(FakeDeployment::recordingStatusBody(kApiServerRecordingID)), false}));
  // Kept in a variable because its digest is part of the expected answer and its JSON is the
  // expected request body.
  const RecordingFinalizeRequest finalize = finalizeRequest();
  EXPECT_EQ(runToEnd(context_, api_.finalizeRecording(deployment, kAccessToken, kApiServerRecordingID, finalize,
                                                      finalizeIdentity())),
            statusOf(FakeDeployment::finalizedRecordingBody(kApiServerRecordingID, finalize.finalizeSHA256)));
  const RecordingPartAcknowledgement acknowledgement = runToEnd(context_, upload(systemPart_));
  EXPECT_EQ(acknowledgement, (RecordingPartAcknowledgement{kApiServerRecordingID, SpoolTrack::system, 12,
                                                           systemPart_.metadata.plaintextSHA256, "2026-12-16T12:01:00Z"}));
  runToEnd(context_, api_.uploadPart(deployment, kAccessToken, kApiServerRecordingID, unaligned.metadata, unaligned.body,
                                     reuploadOperation, kPartKey, kReuploadSecret));

  // The headers that start all six requests, in this order.
  const ApiHeaders common = {{"Authorization", std::string("Bearer ") + kAccessToken},
                          {"X-Lumenwarden-Companion-Protocol", "2"},
                          {"X-Lumenwarden-Companion-Features", "p06-retention-v1"}};
  // Appends after the common headers and keeps the given order, which the comparison at the end
  // checks.
  auto with = [&](ApiHeaders added) {
    ApiHeaders all = common;
    all.insert(all.end(), added.begin(), added.end());
    return all;
  };
  // Bodies are compared as bytes, so the expected text is the canonical form, and its size gives
  // the expected Content-Length.
  const std::string createBody = json::canonical(records::toValue(createRequest().toJson()));
  const std::string finalizeBody = json::canonical(records::toValue(finalize.toJson()));
  const RecordingPartMetadata& system = systemPart_.metadata;
  struct Expected {
    std::string method;
    std::string path;
    ApiHeaders headers;  // in the order sent, Content-Length where the client placed it
    std::string body;
  };
  // In the order of the calls above. The system part's numbers follow from its place: it starts at
  // 360,000 ms, which is 360,000,000,000 ns, ends 30,000 ms later at 390,000,000,000 ns, and holds
  // 30 s × 16,000 Hz = 480,000 frames. The re-upload differs by its authorization header, which
  // comes right after the idempotency key.
  const std::vector<Expected> expected = {
      {"POST", kCreatePath,
       with({{"Content-Type", "application/json"}, {"Idempotency-Key", kCreateKey},
             {"Content-Length", std::to_string(createBody.size())}}),
       createBody},
      {"GET", kReadPath, with({{"Cache-Control", "no-cache"}}), ""},
      {"GET", kReadPath, common, ""},
      {"POST", kFinalizePath,
       with({{"Content-Type", "application/json"}, {"Idempotency-Key", kFinalizeKey},
             {"Content-Length", std::to_string(finalizeBody.size())}}),
       finalizeBody},
      {"PUT", kApiPartPath,
       with({{"Content-Type", "audio/mp4"},
             {"Idempotency-Key", kPartKey},
             {"Content-Length", "200000"},
             {"X-Part-Offset-Ms", "360000"},
             {"X-Part-Duration-Ms", "30000"},
             {"X-Plaintext-SHA256", system.plaintextSHA256},
             {"X-Part-Container", "m4a"},
             {"X-Part-Codec", "aac-lc"},
             {"X-Part-Sample-Rate-Hz", "16000"},
             {"X-Part-Channels", "1"},
             {"X-Part-Alignment-Status", "available"},
             {"X-Part-Clock-Epoch", "1"},
             {"X-Part-Start-Offset-Ns", "360000000000"},
             {"X-Part-End-Offset-Ns", "390000000000"},
             {"X-Part-PCM-Frame-Count", "480000"}}),
       systemPart_.plaintext},
      {"PUT", "/api/v1/desktop/recordings/recording_0001/parts/microphone/0",
       with({{"Content-Type", "audio/mp4"},
             {"Idempotency-Key", kPartKey},
             {"X-Reupload-Authorization", kReuploadSecret},
             {"Content-Length", "1234"},
             {"X-Part-Offset-Ms", "0"},
             {"X-Part-Duration-Ms", "30000"},
             {"X-Plaintext-SHA256", unaligned.metadata.plaintextSHA256},
             {"X-Part-Container", "m4a"},
             {"X-Part-Codec", "aac-lc"},
             {"X-Part-Sample-Rate-Hz", "16000"},
             {"X-Part-Channels", "1"},
             {"X-Part-Alignment-Status", "unavailable"},
             {"X-Part-PCM-Frame-Count", "19744"}}),
       unaligned.plaintext},
  };
  const std::string host = deployment.value().substr(std::string("https://").size(),
                                                     deployment.value().size() - std::string("https://").size() - 1);
  // The calls ran one after another, so arrival order is call order and the two lists can be
  // compared by index.
  const std::vector<RecordedRequest> received = deployment_.requests();
  // Has to stop the test on a mismatch, since the loop indexes received by the length of expected.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].method + " " + expected[i].path);
    // Exactly these fields, in this order, after the Host that HTTP itself adds: no Accept,
    // no Expect, no second Content-Length.
    std::map<std::string, std::string> fields = {{"host", host}};
    std::vector<std::string> order = {"host"};
    // Copies the pair, because the name is put in lower case to match how the deployment records
    // it.
    for (auto [name, value] : expected[i].headers) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fields.emplace(name, value);
      order.push_back(name);
    }
    EXPECT_EQ(received[i].method, expected[i].method);
    EXPECT_EQ(received[i].path, expected[i].path);
    // The ordered list catches what the map cannot: a header sent twice appears twice here but has
    // a single entry in a map. The map comparison then checks the values.
    EXPECT_EQ(received[i].headerOrder, order);
    EXPECT_EQ(received[i].headers, fields);
    EXPECT_EQ(received[i].body, expected[i].body);
  }
}

// One row per answer: which request, what the deployment answers, what the caller gets.
TEST_F(RecordingUploadAPITest, ClassifiesEveryAnswer) {
  struct Row {
    Call call;
    int status;
    std::string body;
    ApiHeaders headers;
    // In the notation of uploadOutcome(), with the wait in milliseconds.
    std::string outcome;
  };
  // The extra text goes in just before the closing brace, so it must start with a comma:
  // R"(,"retry_after_ms":1200)" makes the wait the last member of the object.
  auto error = [](const std::string& code, bool retryable = false, const std::string& extra = "") {
    return R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") +
           R"(,"request_id":"request_0001")" + extra + "}";
  };
  auto retryAfter = [](const std::string& value) { return ApiHeaders{{"Retry-After", value}}; };
  // Trailing spaces are valid JSON whitespace, so the padded body means the same and differs in
  // size alone. The size must not be below the body's own, or resize() would cut it.
  auto padded = [](std::string body, std::size_t size) {
    body.resize(size, ' ');
    return body;
  };
  // Replaces the first match. If the text is not found, replace() gets npos and throws
  // std::out_of_range, so a row cannot silently test an unedited body. Replacing "{" by
  // R"({"extra":1,)" puts a new member first.
  auto edited = [](std::string body, const std::string& from, const std::string& to) {
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const std::string status = FakeDeployment::recordingStatusBody(kApiServerRecordingID);
  const std::string created = FakeDeployment::createdRecordingBody(kClientRecordingID, false);
  const std::string digest = systemPart_.metadata.plaintextSHA256;
  // Takes the sequence as text so that a row can use 9007199254740992, which is 2^53 and one more
  // than the largest integer JSON numbers carry reliably.
  auto receipt = [&](const std::string& recordingID, const std::string& track, const std::string& sequence,
                     const std::string& sha256) {
    return FakeDeployment::partAcknowledgementBody(recordingID, track, sequence, sha256);
  };
  const std::string acknowledgement = receipt(kApiServerRecordingID, "system", "12", digest);
  // Pairs of rows fix each limit: 131,072 bytes of accepted body pass and 131,073 do not; a
  // refused body of 8,192 bytes still yields its code, one of 8,193 does not. Waits are cut at
  // 300,000 ms, so 301 seconds in the header and 900,000 ms in the body both end there. Where both
  // hints exist the body wins: 250 ms beats 10 seconds. A 429 is retryable even if its body says
  // otherwise, whereas a 400 is retryable when the body says so.
  std::vector<Row> rows = {
      // Accepted answers, and only the operation's own statuses.
      {Call::create, 201, created, {}, "ok"},
      {Call::create, 200, created, {}, "rejected"},
      {Call::create, 200, error("temporary_unavailable", true), {}, "retryable"},
      {Call::read, 200, status, {}, "ok"},
      {Call::finalize, 200, FakeDeployment::finalizedRecordingBody(kApiServerRecordingID, std::string(64, 'a')), {}, "ok"},
      {Call::finalize, 201, FakeDeployment::finalizedRecordingBody(kApiServerRecordingID, std::string(64, 'a')), {}, "rejected"},
      {Call::part, 200, acknowledgement, {}, "ok"},
      {Call::part, 201, acknowledgement, {}, "ok"},
      {Call::part, 204, "", {}, "rejected"},
      // Malformed accepted answers.
      {Call::read, 200, "not json", {}, "malformedResponse"},
      {Call::read, 200, "[]", {}, "malformedResponse"},
      {Call::read, 200, "{}", {}, "malformedResponse"},
      {Call::read, 200, edited(status, "{", R"({"extra":1,)"), {}, "malformedResponse"},
      {Call::create, 201, FakeDeployment::createdRecordingBody(kClientRecordingID, true), {}, "malformedResponse"},
      {Call::read, 200, edited(status, "{", R"({"capture_claim_id":"claim_0001",)"), {}, "malformedResponse"},
      {Call::finalize, 200, edited(status, "{", R"({"meeting_id":null,)"), {}, "malformedResponse"},
      {Call::read, 200, edited(status, R"("status":"uploading")", R"("status":"paused")"), {}, "malformedResponse"},
      {Call::part, 201, receipt(kApiServerRecordingID, "microphone", "12", digest), {}, "malformedResponse"},
      {Call::part, 201, receipt(kApiServerRecordingID, "system", "13", digest), {}, "malformedResponse"},
      {Call::part, 201, receipt("recording_0002", "system", "12", digest), {}, "malformedResponse"},
      {Call::part, 201, receipt(kApiServerRecordingID, "system", "12", std::string(64, 'a')), {}, "malformedResponse"},
      {Call::part, 201, receipt(kApiServerRecordingID, "system", "12", upper(digest)), {}, "malformedResponse"},
      {Call::part, 201, receipt(kApiServerRecordingID, "system", "9007199254740992", digest), {}, "malformedResponse"},
      {Call::part, 201, edited(acknowledgement, "{", R"({"server_note":"x",)"), {}, "malformedResponse"},
      // Answers over their cap: an accepted one is malformed, a refused one judged by its head.
      {Call::read, 200, padded(status, 131072), {}, "ok"},
      {Call::read, 200, padded(status, 131073), {}, "malformedResponse"},
      {Call::part, 503, padded("", 9000), retryAfter("7"), "retryable(7000)"},
      {Call::read, 401, padded("", 9000), {}, "unauthorized"},
      {Call::read, 409, padded(error("digest_conflict"), 8193), {}, "rejected"},
      {Call::read, 409, padded(error("digest_conflict"), 8192), {}, "actionRequired(digest_conflict)"},
      // Unauthorized, whatever the body says.
      {Call::part, 401, error("temporary_unavailable", true), retryAfter("5"), "unauthorized"},
      // Conflicts.
      {Call::finalize, 409, error("token_recovery_expired"), {}, "recoveryExpired"},
      {Call::finalize, 409, error("missing_parts"), {}, "rejected"},
      {Call::finalize, 409, error("missing_parts", true, R"(,"retry_after_ms":1200)"), {}, "retryable(1200)"},
      {Call::finalize, 409, "", {}, "rejected"},
      {Call::read, 400, error("digest_conflict"), {}, "rejected"},
      // Later, with the body's hint before the header's.
      {Call::read, 503, "", retryAfter("301"), "retryable(300000)"},
      {Call::read, 503, "", retryAfter("-1"), "retryable"},
      {Call::read, 503, "", retryAfter("1.5"), "retryable"},
      {Call::read, 503, "", retryAfter("Wed, 16 Dec 2026 12:00:00 GMT"), "retryable"},
      {Call::create, 500, error("digest_conflict"), {}, "retryable"},
      {Call::finalize, 408, "", retryAfter("2"), "retryable(2000)"},
      {Call::part, 429, error("rate_limited", true, R"(,"retry_after_ms":250)"), retryAfter("10"), "retryable(250)"},
      {Call::part, 429, error("rate_limited", false), retryAfter("10"), "retryable(10000)"},
      {Call::create, 400, error("temporary_unavailable", true, R"(,"retry_after_ms":900000)"), {},
       "retryable(300000)"},
      {Call::create, 400, error("temporary_unavailable", false), {}, "rejected"},
      {Call::create, 400, "", {}, "rejected"},
      {Call::create, 422, error("invalid_request", false, R"(,"message":"no")"), {}, "rejected"},
      {Call::read, 302, "", {{"Location", "https://127.0.0.1/elsewhere"}}, "rejected"},
  };
  for (const char* code : {"digest_conflict", "manifest_conflict", "idempotency_conflict", "recording_delete_active",
                           "recording_legal_hold", "recording_deleted", "source_reupload_required",
                           "recording_not_reprocessable", "reupload_not_authorized",
                           "reupload_authorization_expired"}) {
    // The answer claims to be retryable and names a wait, yet these codes must still come out as
    // actionRequired.
    rows.push_back({Call::part, 409, error(code, true), retryAfter("5"), "actionRequired(" + std::string(code) + ")"});
  }
  for (const Row& row : rows) {
    const auto [method, path] = endpointOf(row.call);
    // The body is cut to 100 characters because some rows pad theirs to more than 131,000.
    SCOPED_TRACE(std::string(method) + " " + path + " answered " + std::to_string(row.status) + " " +
                 row.body.substr(0, 100));
    // Each scripted answer serves one request, so a row scripts one and makes one call. The two
    // flags, both off here, hold the answer back and drop the connection.
    deployment_.script(method, path, ScriptedAnswer{row.status, row.body, row.headers, false, false});
    EXPECT_EQ(run(row.call), row.outcome);
  }
}

// Only a fresh read answered with exactly "no-store" may prove that the local backup can go.
TEST_F(RecordingUploadAPITest, AReadProvesCleanupOnlyWhenFreshAndAnsweredNoStore) {
  struct Row {
    bool fresh;
    ApiHeaders headers;
    bool proof;
  };
  // The value is compared as a whole and without regard to case. A further directive, or a second
  // Cache-Control header, removes the proof even though "no-store" is there, and a read that was
  // not fresh gives none whatever the answer says.
  const std::vector<Row> rows = {
      {true, {{"Cache-Control", "no-store"}}, true},
      {true, {{"Cache-Control", "No-Store"}}, true},
      {true, {{"Cache-Control", "no-store, no-cache"}}, false},
      {true, {{"Cache-Control", "no-store"}, {"Cache-Control", "max-age=60"}}, false},
      {true, {{"Cache-Control", "max-age=0"}}, false},
      {true, {}, false},
      {false, {{"Cache-Control", "no-store"}}, false},
  };
  const RecordingStatus status = statusOf(FakeDeployment::recordingStatusBody(kApiServerRecordingID));
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.headers) + (row.fresh ? " fresh" : ""));
    // The body is the same in all rows, so the status must decode equally and a missing proof is
    // no error: the read still succeeds.
    deployment_.script("GET", kReadPath,
                       ScriptedAnswer{200, FakeDeployment::recordingStatusBody(kApiServerRecordingID), row.headers, false, false});
    const RecordingStatusRead read =
        runToEnd(context_, api_.readRecording(url(), kAccessToken, kApiServerRecordingID, row.fresh));
    EXPECT_EQ(read.cleanupProofAvailable, row.proof);
    EXPECT_EQ(read.status, status);
  }
}

TEST_F(RecordingUploadAPITest, APartSentAgainAfterADroppedConnectionCarriesTheSameBodyAndKey) {
  // The last flag drops the connection instead of answering. The deployment has recorded the
  // request by then, as the count of two below shows.
  deployment_.script("PUT", kApiPartPath, ScriptedAnswer{201, "", {}, false, true});
  // The client cannot know whether the part was stored, so it must not report a plain failure. The
  // second call finds no scripted answer left and gets the default one.
  EXPECT_EQ(run(Call::part), "unknownOutcome");
  EXPECT_EQ(run(Call::part), "ok");

  const std::vector<RecordedRequest> received = deployment_.requests();
  ASSERT_EQ(received.size(), 2u);
  for (const RecordedRequest& request : received) {
    EXPECT_EQ(request.path, kApiPartPath);
    EXPECT_EQ(request.body, systemPart_.plaintext);
    EXPECT_EQ(request.headers.at("idempotency-key"), kPartKey);
  }
  // Covers the remaining headers too, among them the length and the digest.
  EXPECT_EQ(received[0].headers, received[1].headers);
}

TEST_F(RecordingUploadAPITest, ABodyThatCannotBeSentWholeFailsTheTransfer) {
  // The stored part changes under the upload: its second chunk no longer authenticates.
  const StoredPart tampered = storeUploadPart(SpoolTrack::microphone, 0, 150'000, partTiming(0));
  const std::filesystem::path file = folder() / "microphone" / "000000.part";
  std::vector<std::uint8_t> sealed = readFileBytes(file);
  // Flips one bit 40,000 bytes before the end, well past the beginning of a file of more than
  // 150,000 bytes.
  sealed[sealed.size() - 40'000] ^= 0x01;
  writeFileBytes(file, sealed);
  // Not invalidRequest: that is for bodies refused before sending, such as one whose stream cannot
  // be made. Here the transfer had begun.
  EXPECT_EQ(outcome(upload(tampered)), "unknownOutcome");

  // The part holds fewer bytes than the body announces.
  StoredPart shortPart = systemPart_;
  // Metadata and body change together. If only one did, the client would refuse the mismatch up
  // front and the transfer would not be tried. Now 200,001 bytes are announced and the stream ends
  // after 200,000.
  shortPart.metadata.byteSize += 1;
  shortPart.body.contentLength += 1;
  EXPECT_EQ(outcome(upload(shortPart)), "unknownOutcome");

  // More than announced.
  StoredPart longPart = systemPart_;
  // The reverse case: 199,999 bytes are announced and one is left over.
  longPart.metadata.byteSize -= 1;
  longPart.body.contentLength -= 1;
  EXPECT_EQ(outcome(upload(longPart)), "unknownOutcome");

  // A deployment that takes a cut body as a request would show it here.
  EXPECT_TRUE(deployment_.requests().empty());
  // After three failed transfers the same client and transport still deliver an intact part.
  EXPECT_EQ(run(Call::part), "ok");
}

TEST_F(RecordingUploadAPITest, RefusesArgumentsItCannotSendWithoutSendingAnything) {
  const DeploymentURL deployment = url();
  // Starts from arguments that would be accepted and lets the row spoil one of them through its
  // references. A refusal can then be put down to that one change.
  auto part = [&](std::function<void(std::string&, RecordingPartMetadata&, ReplayablePartBody&, std::string&,
                                     std::optional<std::string>&)>
                      change) {
    std::string recordingID = kApiServerRecordingID;
    RecordingPartMetadata metadata = systemPart_.metadata;
    ReplayablePartBody body = systemPart_.body;
    // Computed before the change is applied, so it fits the unspoiled metadata.
    std::string operation = partKey(metadata);
    std::optional<std::string> authorization;
    change(recordingID, metadata, body, operation, authorization);
    return outcome(api_.uploadPart(deployment, kAccessToken, recordingID, metadata, body, operation, kPartKey,
                                   authorization));
  };
  auto read = [&](const std::string& token, const std::string& recordingID) {
    return outcome(api_.readRecording(deployment, token, recordingID, false));
  };
  RecordingCreateRequest notText = createRequest();
  // The byte 0xFF occurs nowhere in valid UTF-8, so this text cannot be written as JSON.
  notText.startedAt = "\xFF";
  // The rows hold closures that run in the loop below. They capture the locals above by reference,
  // which must stay alive and unchanged until then.
  const std::vector<std::pair<std::string, std::function<std::string()>>> rows = {
      {"read of an id of 7", [&] { return read(kAccessToken, "rec_001"); }},
      {"read of an id with a dot", [&] { return read(kAccessToken, "recording.0001"); }},
      {"read of an id with a slash", [&] { return read(kAccessToken, "recording/0001"); }},
      {"empty token", [&] { return read("", kApiServerRecordingID); }},
      {"token of 513", [&] { return read(std::string(513, 'a'), kApiServerRecordingID); }},
      {"token with a plus", [&] { return read("access+token", kApiServerRecordingID); }},
      {"token with a slash", [&] { return read("access/token", kApiServerRecordingID); }},
      {"token with a line break", [&] { return read("token\r\nX-Injected: 1", kApiServerRecordingID); }},
      {"create under another recording's identity",
       [&] {
         return outcome(api_.createRecording(deployment, kAccessToken, createRequest(),
                                             {"client_recording_0002", "create", kCreateKey}));
       }},
      {"create under the finalize operation",
       [&] { return outcome(api_.createRecording(deployment, kAccessToken, createRequest(), finalizeIdentity())); }},
      {"create whose text is not UTF-8",
       [&] { return outcome(api_.createRecording(deployment, kAccessToken, notText, createIdentity())); }},
      {"finalize under the create operation",
       [&] {
         return outcome(
             api_.finalizeRecording(deployment, kAccessToken, kApiServerRecordingID, finalizeRequest(), createIdentity()));
       }},
      {"finalize of an id with two dots",
       [&] {
         return outcome(
             api_.finalizeRecording(deployment, kAccessToken, "recording..01", finalizeRequest(), finalizeIdentity()));
       }},
      {"part for a bad recording id",
       [&] { return part([](auto& id, auto&, auto&, auto&, auto&) { id = "rec 0001"; }); }},
      {"part body one byte short of the metadata",
       [&] { return part([](auto&, auto&, auto& body, auto&, auto&) { body.contentLength -= 1; }); }},
      {"part under another part's key",
       [&] {
         // The metadata still says sequence 12, while the key is the one for 13.
         return part([](auto&, auto& metadata, auto&, auto& operation, auto&) {
           operation = partIdempotencyKey(metadata.track, metadata.sequence + 1, metadata.plaintextSHA256);
         });
       }},
      {"re-upload under a part key",
       [&] { return part([](auto&, auto&, auto&, auto&, auto& authorization) { authorization = kReuploadSecret; }); }},
      {"part whose stream cannot be made",
       [&] {
         return part([](auto&, auto&, auto& body, auto&, auto&) {
           // Without a co_await or co_return this lambda is an ordinary function, so it throws
           // when called, before there is an awaitable. The client must turn that into
           // invalidRequest as well and not let the runtime_error through.
           body.makeStream = []() -> asio::awaitable<std::unique_ptr<QMF2PartInputStream>> {
             throw std::runtime_error("gone");
           };
         });
       }},
      {"part without a stream",
       [&] { return part([](auto&, auto&, auto& body, auto&, auto&) { body.makeStream = nullptr; }); }},
  };
  for (const auto& [what, call] : rows) EXPECT_EQ(call(), "invalidRequest") << what;
  // Checked once after all rows, and before the accepted call below, which does send a request.
  EXPECT_TRUE(deployment_.requests().empty());

  // The longest token is sent.
  EXPECT_EQ(read(std::string(512, 'a'), kApiServerRecordingID), "ok");
}

TEST_F(RecordingUploadAPITest, MapsTransportFailuresAndCancellation) {
  // The deployment does not answer in time: it may have acted.
  deployment_.script("POST", kFinalizePath, ScriptedAnswer{200, "", {}, true, false});
  // Shares the transport and differs in its time-outs, so the wait for the held answer ends after
  // five seconds.
  RecordingUploadHttpClient impatient(transport_, kShortTimeouts);
  EXPECT_EQ(outcome(impatient.finalizeRecording(url(), kAccessToken, kApiServerRecordingID, finalizeRequest(),
                                                finalizeIdentity())),
            "unknownOutcome");
  // Lets the held finalize go, so that the count of stalled answers at the end of the test covers
  // the upload alone.
  deployment_.releaseStalled();

  // Nothing listens on the port any more.
  std::string closedURL;
  {
    // Lives just long enough to give a URL that was valid. Its destruction at the end of the block
    // leaves the port without a listener.
    FakeDeployment gone(authority_);
    closedURL = gone.baseURL();
  }
  EXPECT_EQ(outcome(api_.readRecording(DeploymentURL::validate(closedURL), kAccessToken, kApiServerRecordingID, false)),
            "unknownOutcome");

  // Cancelled while waiting for the answer's head, with time-outs only the cancellation beats.
  deployment_.script("PUT", kApiPartPath, ScriptedAnswer{201, "", {}, true, false});
  RecordingUploadHttpClient patient(transport_);
  auto result = std::make_shared<std::string>();
  // The task gets its own copy of the part and a share of the result. The client is passed by
  // address, so patient has to live until the task has ended.
  const TaskHandle task = spawnTask(context_.get_executor(), uploadInto(&patient, url(), systemPart_, result));
  // Earlier calls ran the context until it was out of work, which leaves it stopped; without a
  // restart poll() would return at once.
  context_.restart();
  context_.poll();
  // Two requests in all: the finalize that timed out and this upload. The read of the closed port
  // never reached the deployment. Cancelling before the upload arrives would test a different
  // moment.
  ASSERT_TRUE(deployment_.waitForRequests(2));
  task.cancel();
  context_.restart();
  // The cancellation takes effect as the context runs, so the result may be read only after this
  // returns.
  context_.run();
  EXPECT_EQ(*result, "cancelled");
  // The upload's answer is still held, which shows that the task ended through the cancellation
  // and not through an answer.
  EXPECT_EQ(deployment_.stalledAnswers(), 1u);
}

// Answers a slow deployment holds back take no thread that the spool, the keychain or another
// request needs: the blocking pool has as many threads as there are answers held.
TEST_F(RecordingUploadAPITest, HeldAnswersDelayNeitherSpoolNorKeychainWorkNorAnotherRequest) {
  // One thread for each of the four held answers. If waiting for an answer took a thread from this
  // pool, none would be left for the commit and the keychain read.
  BlockingPool blocking(4);
  BlockingService<EncryptedSpool> committing(blocking.executor(), makeSpool());
  BlockingService<Keychain> keys(blocking.executor(), keychain);
  // Turns the context in slices of 20 ms, since a condition such as the deployment's stalled count
  // can change without a handler running here. It gives up silently after 60 seconds, so the
  // caller has to check the condition again afterwards.
  const auto runUntil = [this](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      // A context that ran out of work stays stopped until restarted, and the slice would then
      // return without waiting.
      context_.restart();
      context_.run_one_for(std::chrono::milliseconds(20));
    }
  };
  const auto request = [this](const std::string& path) {
    HttpRequest made;
    made.method = "GET";
    // The base URL ends in a slash, so the path is given without one: "slow" is requested as
    // "/slow".
    made.url = deployment_.baseURL() + path;
    // The long time-outs, so that the held requests do not end by themselves while the other work
    // is checked.
    made.timeouts = kTimeouts;
    made.successBodyLimit = 64;
    made.errorBodyLimit = 64;
    return made;
  };

  int heldEnded = 0;
  for (int held = 0; held < 4; ++held) {
    // Scripted once per request, as an answer serves one request. The omitted last flag is false.
    deployment_.script("GET", "/slow", ScriptedAnswer{200, "", {}, true});
    // Counts the end of a request whether it succeeded or failed, so a held request that broke off
    // early would show in the check for zero below.
    asio::co_spawn(context_, transport_.send(request("slow")), [&](std::exception_ptr, HttpResponse) { ++heldEnded; });
  }
  runUntil([&] { return deployment_.stalledAnswers() == 4; });
  // Without all four answers held, the rest of the test would prove nothing.
  ASSERT_EQ(deployment_.stalledAnswers(), 4u);

  // Empty means not finished yet, which runUntil() waits on; the value then tells success from
  // failure.
  std::optional<bool> committed;
  std::optional<bool> read;
  std::optional<int> answered;
  asio::co_spawn(context_, committing.call([](EncryptedSpool& s) {
    // The fixture stores system parts alone, so microphone part 0 is still free.
    const SpoolPrivatePartFile handle = s.reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
    writeFileBytes(handle.destination, patternBytes(1000, 7));
    s.commitPart(handle, 0, 30'000, partTiming(0));
    return true;
  }), [&](std::exception_ptr error, bool) { committed = !error; });
  // Whether the entry exists does not matter: the handler ignores the returned value and records
  // just that the lookup raised no error.
  asio::co_spawn(context_, keys.call([](Keychain& k) { return !k.copy("service", "account").has_value(); }),
                 [&](std::exception_ptr error, bool) { read = !error; });
  // This path has no scripted answer, so whatever status the deployment gives will do. A failure
  // is recorded as -1 to keep it apart from a real status.
  asio::co_spawn(context_, transport_.send(request("other")),
                 [&](std::exception_ptr error, HttpResponse response) { answered = error ? -1 : response.status; });
  runUntil([&] { return committed && read && answered; });

  EXPECT_EQ(committed, true);
  EXPECT_EQ(read, true);
  EXPECT_GT(answered.value_or(-1), 0);
  // All three ended while the four answers were still held back.
  EXPECT_EQ(heldEnded, 0);
  deployment_.releaseStalled();
  // Waits for the four handlers to run while heldEnded, which they capture by reference, still
  // exists.
  runUntil([&] { return heldEnded == 4; });
  EXPECT_EQ(heldEnded, 4);
}

}  // namespace
}  // namespace lw::test
