#pragma once

// A Lumenwarden deployment for tests: an HTTPS server on 127.0.0.1 with a certificate from a
// TestCertificateAuthority, started by the test and stopped when it goes out of scope. It
// answers the pairing and capture-claim endpoints with valid records, logs every request it
// receives, and takes scripted answers (any status, body and headers, or an answer held back)
// for the next requests.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  // Names in lower case, as HTTP compares them.
  std::map<std::string, std::string> headers;
  std::string body;
  // The header field names, lower-cased, in the order the client sent them.
  std::vector<std::string> headerOrder;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Held back until releaseStalled(), the deployment stops, or a few seconds pass.
  bool stall = false;
};

class FakeDeployment {
 public:
  explicit FakeDeployment(const TestCertificateAuthority& authority);
  ~FakeDeployment();

  FakeDeployment(const FakeDeployment&) = delete;
  FakeDeployment& operator=(const FakeDeployment&) = delete;

  // "https://127.0.0.1:<port>/".
  std::string baseURL() const;

  // The next request for `method` and `path` gets this answer instead of the endpoint's own;
  // several scripts for one endpoint answer in turn.
  void script(const std::string& method, const std::string& path, ScriptedAnswer answer);
  void releaseStalled();
  // How many answers are held back right now.
  std::size_t stalledAnswers() const;

  std::vector<RecordedRequest> requests() const;
  // Waits, a few seconds at most, until that many requests have arrived.
  bool waitForRequests(std::size_t count) const;

  // The endpoints' own answers.
  static std::string discoveryBody();
  static std::string pairingSessionBody();
  static std::string tokenPairBody();
  static std::string meetingContextBody();
  // The status of a new recording; `claimed` gives it a capture claim held for a meeting.
  static std::string createdRecordingBody(const std::string& clientRecordingID, bool claimed);
  static std::string heartbeatBody(const std::string& recordingID);
  static std::string cancellationBody(const std::string& recordingID);

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace lw::test
