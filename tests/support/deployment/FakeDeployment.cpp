#include "support/deployment/FakeDeployment.h"

#include <cstdio>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/Crypto.h"
#include "core/Json.h"
#include "core/Text.h"
#include "support/deployment/TlsFront.h"

namespace lw::test {
namespace {

// Bounds every wait of the fake, so that a test that goes wrong still ends.
constexpr auto kLongestWait = std::chrono::seconds(5);

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

// httplib files the peer's address among the headers, and the TLS front adds its tag; neither
// was sent by the client.
bool isSentHeader(const std::string& lowerName) {
  return lowerName != "remote_addr" && lowerName != "remote_port" && lowerName != "local_addr" &&
         lowerName != "local_port" && lowerName != lowerCase(TlsFront::kTagHeader);
}

constexpr std::string_view kRecordingsPath = "/api/v1/desktop/recordings";
constexpr std::string_view kCaptureClaimPiece = "/capture-claim/";
// The server id of the first recording the deployment creates; each later one is numbered on.
constexpr std::string_view kCreatedRecordingID = "recording_0001";

// The recording id of ".../recordings/<id>/capture-claim/<action>", or "" for any other path.
std::string claimRecordingID(const std::string& path, std::string_view action) {
  const std::string prefix = std::string(kRecordingsPath) + "/";
  const std::string suffix = std::string(kCaptureClaimPiece) + std::string(action);
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) return "";
  const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return id.find('/') == std::string::npos ? id : "";
}

// The pieces of ".../recordings/<id>[/<more>...]" after the prefix, or none for any other path.
std::vector<std::string> recordingPieces(const std::string& path) {
  const std::string prefix = std::string(kRecordingsPath) + "/";
  if (!path.starts_with(prefix)) return {};
  std::vector<std::string> pieces;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  while (true) {
    const std::size_t slash = rest.find('/');
    pieces.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return pieces;
}

std::string sha256Hex(const std::string& bytes) { return text::hexString(crypto::sha256(std::string_view(bytes))); }

// Base64 of the SHA-256 of the certificate's DER SubjectPublicKeyInfo.
std::string publicKeyPinOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
  if (length <= 0) throw std::runtime_error("fake deployment: no public key");
  const std::string info(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  const auto digest = crypto::sha256(std::string_view(info));
  return text::base64Encode(digest);
}

ScriptedAnswer refusal(int status, const std::string& code) {
  return {status, R"({"code":")" + code + R"(","retryable":false,"request_id":"request_0001"})", {}, false, false};
}

// What the deployment holds of each recording created on it, by server recording id, so that
// reads and finalizes answer for the parts it took, as a real deployment does.
struct StoredRecording {
  std::string clientRecordingID;
  // The receipts of the parts taken, by track and sequence.
  std::map<std::pair<std::string, std::int64_t>, std::string> acknowledgements;
  // The digest the recording was finalized with, once it was.
  std::optional<std::string> finalizeSHA256;

  std::string acceptedPartsJSON() const {
    std::string list = "[";
    for (const auto& [key, acknowledgement] : acknowledgements) {
      if (list.size() > 1) list += ",";
      list += acknowledgement;
    }
    return list + "]";
  }

  std::string statusBody(const std::string& recordingID) const {
    return finalizeSHA256 ? FakeDeployment::finalizedRecordingBody(recordingID, *finalizeSHA256, clientRecordingID,
                                                                   acceptedPartsJSON())
                          : FakeDeployment::recordingStatusBody(recordingID, clientRecordingID, acceptedPartsJSON());
  }
};
using StoredRecordings = std::map<std::string, StoredRecording>;

// A part is taken when its body has the digest its header announces.
ScriptedAnswer partAnswer(const httplib::Request& request, StoredRecordings& recordings, const std::string& recordingID,
                          const std::string& track, const std::string& sequence) {
  const std::string digest = sha256Hex(request.body);
  if (request.get_header_value("X-Plaintext-SHA256") != digest) return refusal(409, "digest_conflict");
  std::string acknowledgement = FakeDeployment::partAcknowledgementBody(recordingID, track, sequence, digest);
  if (auto stored = recordings.find(recordingID); stored != recordings.end()) {
    try {
      stored->second.acknowledgements[{track, std::stoll(sequence)}] = acknowledgement;
    } catch (const std::exception&) {
      return refusal(400, "invalid_request");
    }
  }
  return {201, std::move(acknowledgement), {}, false, false};
}

ScriptedAnswer finalizeAnswer(const std::string& body, StoredRecordings& recordings, const std::string& recordingID) {
  std::string finalizeSHA256;
  try {
    finalizeSHA256 = json::parseStrict(body).at("finalize_sha256").get<std::string>();
  } catch (...) {
    return refusal(400, "invalid_request");
  }
  auto stored = recordings.find(recordingID);
  if (stored == recordings.end()) {
    return {200, FakeDeployment::finalizedRecordingBody(recordingID, finalizeSHA256), {}, false, false};
  }
  // A finalize sent again is answered as the first was.
  if (!stored->second.finalizeSHA256) stored->second.finalizeSHA256 = finalizeSHA256;
  return {200, stored->second.statusBody(recordingID), {}, false, false};
}

ScriptedAnswer recordingAnswer(const httplib::Request& request, StoredRecordings& recordings) {
  const std::vector<std::string> pieces = recordingPieces(request.path);
  if (pieces.size() == 1 && request.method == "GET") {
    const auto stored = recordings.find(pieces[0]);
    std::string body = stored == recordings.end() ? FakeDeployment::recordingStatusBody(pieces[0])
                                                  : stored->second.statusBody(pieces[0]);
    return {200, std::move(body), {{"Cache-Control", "no-store"}}, false, false};
  }
  if (pieces.size() == 2 && pieces[1] == "finalize" && request.method == "POST") {
    return finalizeAnswer(request.body, recordings, pieces[0]);
  }
  if (pieces.size() == 2 && pieces[1] == "reprocess" && request.method == "POST") {
    return {201, FakeDeployment::reprocessBody(pieces[0]), {}, false, false};
  }
  if (pieces.size() == 4 && pieces[1] == "parts" && request.method == "PUT") {
    return partAnswer(request, recordings, pieces[0], pieces[2], pieces[3]);
  }
  return {404, "", {}, false, false};
}

// A create answers for the client recording id it was sent, and the deployment keeps the
// recording; a create for the client recording it already holds keeps what it took.
ScriptedAnswer createAnswer(const std::string& body, StoredRecordings& recordings) {
  try {
    const json::Value request = json::parseStrict(body);
    const std::string clientRecordingID = request.at("client_recording_id").get<std::string>();
    const bool adHoc = request.at("association").at("kind").get<std::string>() == "ad_hoc";
    // Each client recording gets a server recording of its own, kept for its later creates.
    std::string recordingID;
    for (const auto& [id, stored] : recordings) {
      if (stored.clientRecordingID == clientRecordingID) recordingID = id;
    }
    if (recordingID.empty()) {
      char numbered[32];
      std::snprintf(numbered, sizeof numbered, "recording_%04zu", recordings.size() + 1);
      recordingID = recordings.empty() ? std::string(kCreatedRecordingID) : std::string(numbered);
      recordings[recordingID] = StoredRecording{clientRecordingID, {}, {}};
    }
    return {201, FakeDeployment::createdRecordingBody(clientRecordingID, !adHoc, recordingID), {}, false, false};
  } catch (...) {
    return refusal(400, "invalid_request");
  }
}

ScriptedAnswer endpointAnswer(const httplib::Request& request, StoredRecordings& recordings) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  const std::string& body = request.body;
  if (method == "GET" && path == "/.well-known/lumenwarden-companion") {
    return {200, FakeDeployment::discoveryBody(), {}, false};
  }
  if (method == "POST" && path == "/api/v1/desktop/pairing-sessions") {
    return {201, FakeDeployment::pairingSessionBody(), {}, false};
  }
  if (method == "POST" && (path == "/api/v1/desktop/token" || path == "/api/v1/desktop/token/refresh")) {
    return {200, FakeDeployment::tokenPairBody(), {}, false};
  }
  if (method == "DELETE" && path == "/api/v1/desktop/device-session") return {204, "", {}, false};
  if (method == "POST" && path == "/api/v1/desktop/meeting-context") {
    return {200, FakeDeployment::meetingContextBody(), {}, false};
  }
  if (method == "POST" && path == kRecordingsPath) return createAnswer(body, recordings);
  if (const std::string id = claimRecordingID(path, "heartbeat"); method == "POST" && !id.empty()) {
    return {200, FakeDeployment::heartbeatBody(id), {}, false};
  }
  if (const std::string id = claimRecordingID(path, "cancel"); method == "POST" && !id.empty()) {
    return {200, FakeDeployment::cancellationBody(id), {}, false};
  }
  return recordingAnswer(request, recordings);
}

}  // namespace

struct FakeDeployment::Server {
  // The front's tag for a request head: its field names in the order they came.
  std::string rememberHead(std::vector<std::string> names) {
    std::lock_guard lock(mutex);
    const std::string tag = std::to_string(heads.size());
    heads.push_back(std::move(names));
    return tag;
  }

  // A part upload held for the delay, counted while it is.
  void delayPart(const httplib::Request& request) {
    std::unique_lock lock(mutex);
    if (partDelay.count() <= 0 || request.method != "PUT" || request.path.find("/parts/") == std::string::npos) return;
    mostPartsAtOnce = std::max(mostPartsAtOnce, ++partsHeld);
    released.wait_for(lock, partDelay, [&] { return stopping; });
    --partsHeld;
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    delayPart(request);
    ScriptedAnswer answer;
    {
      std::unique_lock lock(mutex);
      RecordedRequest recorded{request.method, request.path, {},
                               request.body.size() <= kLoggedBodyLimit ? request.body : std::string(),
                               request.body.size(), sha256Hex(request.body), {}};
      const std::size_t head = std::stoul(request.get_header_value(TlsFront::kTagHeader));
      for (const std::string& name : heads.at(head)) {
        if (isSentHeader(name)) recorded.headerOrder.push_back(name);
      }
      for (const auto& [name, value] : request.headers) {
        std::string lowerName = lowerCase(name);
        if (isSentHeader(lowerName)) recorded.headers.emplace(std::move(lowerName), value);
      }
      log.push_back(std::move(recorded));
      arrived.notify_all();
      auto scripted = scripts.find(request.method + " " + request.path);
      if (scripted != scripts.end() && !scripted->second.empty()) {
        answer = std::move(scripted->second.front());
        scripted->second.pop_front();
      } else {
        answer = endpointAnswer(request, recordings);
      }
      if (answer.stall) {
        const std::uint64_t generation = releases;
        ++stalled;
        released.wait_for(lock, kLongestWait, [&] { return releases != generation || stopping; });
        --stalled;
      }
    }
    // The front closes the connection instead of relaying an answer with this field.
    if (answer.dropConnection) response.set_header(TlsFront::kDropHeader, "1");
    response.status = answer.status;
    // A scripted "Content-Type" names the body's type (a page, say); bodies are JSON otherwise.
    std::string contentType = "application/json";
    for (const auto& [name, value] : answer.headers) {
      if (lowerCase(name) == "content-type") {
        contentType = value;
      } else {
        response.set_header(name, value);
      }
    }
    if (!answer.body.empty()) response.set_content(answer.body, contentType);
  }

  // Plain HTTP on loopback, reached only through the front, which speaks TLS to clients.
  httplib::Server http;
  std::thread thread;
  std::unique_ptr<TlsFront> front;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::condition_variable released;
  std::uint64_t releases = 0;
  std::size_t stalled = 0;
  std::chrono::milliseconds partDelay{0};
  std::size_t partsHeld = 0;
  std::size_t mostPartsAtOnce = 0;
  bool stopping = false;
  std::vector<RecordedRequest> log;
  std::vector<std::vector<std::string>> heads;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts;
  StoredRecordings recordings;
  std::string publicKeyPin;
};

FakeDeployment::FakeDeployment(const TestCertificateAuthority& authority)
    : server_(std::make_unique<Server>()) {
  Server& server = *server_;
  auto handler = [&server](const httplib::Request& request, httplib::Response& response) {
    server.answer(request, response);
  };
  server.http.Get(".*", handler);
  server.http.Post(".*", handler);
  server.http.Put(".*", handler);
  server.http.Patch(".*", handler);
  server.http.Delete(".*", handler);
  // One request per connection behind the front (which keeps the client's connections), so that
  // stopping never waits for an idle keep-alive.
  server.http.set_keep_alive_max_count(1);
  const int port = server.http.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake deployment: no loopback port");
  server.thread = std::thread([&server] { server.http.listen_after_bind(); });
  // stop() only reaches a server that is already listening.
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  while (!server.http.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ServerCredential credential = authority.issueLoopbackServerCredential();
  server.publicKeyPin = publicKeyPinOf(credential.certificate.get());
  server.front = std::make_unique<TlsFront>(std::move(credential), port,
                                            [&server](std::vector<std::string> names) {
                                              return server.rememberHead(std::move(names));
                                            });
}

FakeDeployment::~FakeDeployment() {
  {
    std::lock_guard lock(server_->mutex);
    server_->stopping = true;
  }
  server_->released.notify_all();
  // The server behind first: the front's connections wait for its answers.
  server_->http.stop();
  server_->thread.join();
  server_->front->stop();
}

std::string FakeDeployment::publicKeyPin() const { return server_->publicKeyPin; }

std::size_t FakeDeployment::acceptedConnections() const { return server_->front->acceptedConnections(); }

std::string FakeDeployment::baseURL() const {
  return "https://127.0.0.1:" + std::to_string(server_->front->port()) + "/";
}

void FakeDeployment::setReachable(bool reachable) { server_->front->setRefusing(!reachable); }

void FakeDeployment::delayParts(std::chrono::milliseconds delay) {
  std::lock_guard lock(server_->mutex);
  server_->partDelay = delay;
}

std::size_t FakeDeployment::requestsBegun() const {
  std::lock_guard lock(server_->mutex);
  return server_->heads.size();
}

std::size_t FakeDeployment::mostPartsAtOnce() const {
  std::lock_guard lock(server_->mutex);
  return server_->mostPartsAtOnce;
}

void FakeDeployment::script(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(server_->mutex);
  server_->scripts[method + " " + path].push_back(std::move(answer));
}

void FakeDeployment::releaseStalled() {
  {
    std::lock_guard lock(server_->mutex);
    ++server_->releases;
  }
  server_->released.notify_all();
}

std::size_t FakeDeployment::stalledAnswers() const {
  std::lock_guard lock(server_->mutex);
  return server_->stalled;
}

std::vector<RecordedRequest> FakeDeployment::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->log;
}

void FakeDeployment::forgetRequests() {
  std::lock_guard lock(server_->mutex);
  server_->log.clear();
}

bool FakeDeployment::waitForRequests(std::size_t count) const {
  std::unique_lock lock(server_->mutex);
  return server_->arrived.wait_for(lock, kLongestWait, [&] { return server_->log.size() >= count; });
}

std::string FakeDeployment::discoveryBody() {
  return R"({"deployment_id":"deployment_0001","protocol_version":2,"current_protocol":2,)"
         R"("minimum_protocol_for_new_recordings":2,"minimum_protocol_for_continuation":2,)"
         R"("new_recordings_enabled":true,"capabilities":["pairing","recordings"],)"
         R"("limits":{"max_part_bytes":8388608,"max_recording_bytes":4294967296,)"
         R"("max_recording_duration_ms":14400000,"max_concurrent_uploads":2},)"
         R"("server_time":"2026-12-16T12:00:00Z"})";
}

std::string FakeDeployment::pairingSessionBody() {
  return R"({"pairing_session_id":"pairing_0001",)"
         R"("authorization_url":"https://127.0.0.1/desktop/authorize?session=pairing_0001",)"
         R"("expires_at":"2026-12-16T12:10:00Z"})";
}

std::string FakeDeployment::tokenPairBody() {
  return R"({"access_token":"access.token-0001","access_token_expires_at":"2026-12-16T13:00:00Z",)"
         R"("refresh_token":"refresh-token-0001","device_id":"device_0001",)"
         R"("deployment_id":"deployment_0001","scopes":["recordings:write"]})";
}

std::string FakeDeployment::meetingContextBody() {
  return R"({"recommendation":{"association_type":"meeting","display_label":"Weekly planning",)"
         R"("starts_at":"2026-12-16T12:00:00Z","ends_at":"2026-12-16T13:00:00Z",)"
         R"("association_token":"assoc.token-0001-abcdefghijklmnopqrstuvwxyz012345"},)"
         R"("alternatives":[{"association_type":"calendar_event","display_label":"Design review",)"
         R"("association_token":"assoc.token-0002-abcdefghijklmnopqrstuvwxyz012345"}]})";
}

std::string FakeDeployment::createdRecordingBody(const std::string& clientRecordingID, bool claimed,
                                                 const std::string& recordingID) {
  const std::string lifecycle =
      R"({"association_kind":"associated_desktop","state":"active","claim_status":"active",)"
      R"("server_observed_at":"2026-12-16T12:00:01Z"})";
  const std::string status = R"({"recording_id":)" +
                             json::Value(recordingID.empty() ? std::string(kCreatedRecordingID) : recordingID).dump() +
                             R"(,"client_recording_id":)" + json::Value(clientRecordingID).dump() +
                             R"(,"status":"created","accepted_parts":[],"continuation_allowed":true)";
  // Only a claimed recording carries its claim; a plain desktop recording carries none of it.
  if (!claimed) return status + "}";
  return status + R"(,"capture_claim_id":"claim_0001","meeting_id":"meeting_0001","capture_lifecycle":)" + lifecycle +
         "}";
}

std::string FakeDeployment::recordingStatusBody(const std::string& recordingID, const std::string& clientRecordingID,
                                                const std::string& acceptedPartsJSON) {
  return R"({"recording_id":)" + json::Value(recordingID).dump() + R"(,"client_recording_id":)" +
         json::Value(clientRecordingID).dump() + R"(,"status":"uploading","upload_state":"accepting_parts",)"
         R"("accepted_parts":)" + acceptedPartsJSON +
         R"(,"continuation_allowed":true,"server_observed_at":"2026-12-16T12:00:02Z"})";
}

std::string FakeDeployment::finalizedRecordingBody(const std::string& recordingID, const std::string& finalizeSHA256,
                                                   const std::string& clientRecordingID,
                                                   const std::string& acceptedPartsJSON) {
  // The local backup is kept for exactly 14 days after the finalization.
  return R"({"recording_id":)" + json::Value(recordingID).dump() + R"(,"client_recording_id":)" +
         json::Value(clientRecordingID).dump() + R"(,"status":"finalized","upload_state":"finalized",)"
         R"("source_availability":"available","accepted_parts":)" + acceptedPartsJSON +
         R"(,"continuation_allowed":false,"canonical_finalize_sha256":)" + json::Value(finalizeSHA256).dump() +
         R"(,"finalized_at":"2026-12-16T12:05:00Z","server_observed_at":"2026-12-16T12:05:00Z",)"
         R"("local_backup_retain_until":"2026-12-30T12:05:00Z"})";
}

std::string FakeDeployment::partAcknowledgementBody(const std::string& recordingID, const std::string& track,
                                                    const std::string& sequence, const std::string& plaintextSHA256) {
  return R"({"recording_id":)" + json::Value(recordingID).dump() + R"(,"track":)" + json::Value(track).dump() +
         R"(,"sequence":)" + sequence + R"(,"plaintext_sha256":)" + json::Value(plaintextSHA256).dump() +
         R"(,"accepted_at":"2026-12-16T12:01:00Z"})";
}

std::string FakeDeployment::reprocessBody(const std::string& recordingID) {
  return R"({"recording_id":)" + json::Value(recordingID).dump() +
         R"(,"attempt":{"attempt_id":"attempt_0002","version":2,"state":"queued",)"
         R"("created_at":"2026-12-16T12:10:00Z","updated_at":"2026-12-16T12:10:00Z",)"
         R"("pipeline_revision":"pipeline.2026-12"},"server_observed_at":"2026-12-16T12:10:00Z"})";
}

std::string FakeDeployment::reuploadAuthorizationBody(const std::string& recordingID, const std::string& finalizeSHA256,
                                                      const std::string& requiredPartsJSON) {
  return R"({"recording_id":)" + json::Value(recordingID).dump() +
         R"(,"reupload_authorization_id":"reupload_0001","reupload_secret":"reupload.secret-)" + std::string(32, 's') +
         R"(","canonical_finalize_sha256":)" + json::Value(finalizeSHA256).dump() +
         R"(,"required_parts":)" + requiredPartsJSON +
         R"(,"expires_at":"2026-12-16T12:20:00Z","server_observed_at":"2026-12-16T12:10:00Z"})";
}

std::string FakeDeployment::heartbeatBody(const std::string& recordingID) {
  return R"({"recording_id":)" + json::Value(recordingID).dump() +
         R"(,"state":"active","lease_expires_at":"2026-12-16T12:02:00Z","server_observed_at":"2026-12-16T12:01:00Z"})";
}

std::string FakeDeployment::cancellationBody(const std::string& recordingID) {
  return R"({"recording_id":)" + json::Value(recordingID).dump() +
         R"(,"state":"capture_cancelled","cancelled_at":"2026-12-16T12:01:00Z",)"
         R"("server_observed_at":"2026-12-16T12:01:00Z","accepted_evidence_retained":true})";
}

}  // namespace lw::test
