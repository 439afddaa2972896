#pragma once

// A Lumenwarden deployment for tests: an HTTPS server on 127.0.0.1 with a certificate from a
// TestCertificateAuthority, started by the test and stopped when it goes out of scope. It
// answers the pairing, capture-claim and recording endpoints with valid records, keeps the
// recordings it creates with the parts it takes and their finalization, logs every request it
// receives, and takes scripted answers (any status, body and headers, an answer held back, or
// none at all) for the next requests.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {

// Long bodies (benchmark parts) are not kept, so that the log stays small.
inline constexpr std::size_t kLoggedBodyLimit = 4 << 20;

struct RecordedRequest {
  std::string method;
  std::string path;
  // Names in lower case, as HTTP compares them.
  std::map<std::string, std::string> headers;
  // The body when it is at most kLoggedBodyLimit bytes, else empty; its size and digest always.
  std::string body;
  std::size_t bodySize = 0;
  std::string bodySHA256;
  // The header field names, lower-cased, in the order the client sent them.
  std::vector<std::string> headerOrder;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Held back until releaseStalled(), the deployment stops, or a few seconds pass.
  bool stall = false;
  // The request is taken in whole and logged, and then the connection closes without an answer
  // (after a head whose body breaks off, so that a client does not take it for a stale
  // connection and send the request again).
  bool dropConnection = false;
};

class FakeDeployment {
 public:
  explicit FakeDeployment(const TestCertificateAuthority& authority);
  ~FakeDeployment();

  FakeDeployment(const FakeDeployment&) = delete;
  FakeDeployment& operator=(const FakeDeployment&) = delete;

  // "https://127.0.0.1:<port>/".
  std::string baseURL() const;
  // The server certificate's key as certificate pins name it: base64 of the SHA-256 of its
  // SubjectPublicKeyInfo, for a client that trusts this one server instead of the authority.
  std::string publicKeyPin() const;

  // The next request for `method` and `path` gets this answer instead of the endpoint's own;
  // several scripts for one endpoint answer in turn.
  void script(const std::string& method, const std::string& path, ScriptedAnswer answer);
  void releaseStalled();
  // How many answers are held back right now.
  std::size_t stalledAnswers() const;

  // Out of reach and back, as a network outage: while unreachable nothing reaches the deployment
  // and no answer leaves it.
  void setReachable(bool reachable);
  // Holds every part upload this long before answering it, and tells how many were held at
  // once at most.
  void delayParts(std::chrono::milliseconds delay);
  std::size_t mostPartsAtOnce() const;

  std::vector<RecordedRequest> requests() const;
  // How many requests have reached the deployment, counted as their heads arrive: one held or
  // never answered counts at once.
  std::size_t requestsBegun() const;
  // How many connections clients have opened so far; a client that keeps its connections opens
  // fewer than it sends requests.
  std::size_t acceptedConnections() const;
  // Empties the log, so that a long benchmark run does not grow it without end.
  void forgetRequests();
  // Waits, a few seconds at most, until that many requests have arrived.
  bool waitForRequests(std::size_t count) const;

  // The endpoints' own answers.
  static std::string discoveryBody();
  static std::string pairingSessionBody();
  static std::string tokenPairBody();
  static std::string meetingContextBody();
  // The status of a new recording; `claimed` gives it a capture claim held for a meeting.
  // `recordingID` empty: the first recording's server id.
  static std::string createdRecordingBody(const std::string& clientRecordingID, bool claimed,
                                          const std::string& recordingID = "");
  // The status of a recording as a read answers it while it takes parts, and as a finalize with
  // this digest answers it; `acceptedPartsJSON` is a JSON array of part receipts. A recording the
  // deployment created is answered for its own client recording id and the parts it took.
  static std::string recordingStatusBody(const std::string& recordingID,
                                         const std::string& clientRecordingID = "client_recording_0001",
                                         const std::string& acceptedPartsJSON = "[]");
  static std::string finalizedRecordingBody(const std::string& recordingID, const std::string& finalizeSHA256,
                                            const std::string& clientRecordingID = "client_recording_0001",
                                            const std::string& acceptedPartsJSON = "[]");
  // The receipt for a part whose body had this digest.
  static std::string partAcknowledgementBody(const std::string& recordingID, const std::string& track,
                                             const std::string& sequence, const std::string& plaintextSHA256);
  // A processing attempt queued anew for the recording.
  static std::string reprocessBody(const std::string& recordingID);
  // Leave to upload these parts again (`requiredPartsJSON` is a JSON array of part metadata),
  // with the secret "reupload.secret-" followed by 32 "s", valid for ten minutes.
  static std::string reuploadAuthorizationBody(const std::string& recordingID, const std::string& finalizeSHA256,
                                               const std::string& requiredPartsJSON);
  static std::string heartbeatBody(const std::string& recordingID);
  static std::string cancellationBody(const std::string& recordingID);

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace lw::test
