#pragma once

// A bare HTTPS peer on 127.0.0.1 for the transport's own tests, where the fake deployment is too
// well-behaved: it serves its connections one after another and treats each request as the
// script says (answer at once, read the body slowly, read nothing at all, or take the request in
// whole and close the connection without a byte of answer). Requests past the script's end are
// answered at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {

struct PeerStep {
  enum class Kind { answer, readSlowly, readNothing, closeAfterRequest };
  Kind kind = Kind::answer;
  // readSlowly: this many bytes at a time, one read per interval.
  std::size_t chunk = 16 * 1024;
  std::chrono::milliseconds interval{0};
};

struct PeerRequest {
  std::string requestLine;
  std::size_t bodySize = 0;
  // Which accepted connection (from 1) carried it.
  std::size_t connection = 0;
};

class ScriptedTlsPeer {
 public:
  ScriptedTlsPeer(const TestCertificateAuthority& authority, std::vector<PeerStep> script);
  ~ScriptedTlsPeer();

  ScriptedTlsPeer(const ScriptedTlsPeer&) = delete;
  ScriptedTlsPeer& operator=(const ScriptedTlsPeer&) = delete;

  // "https://127.0.0.1:<port>/".
  std::string baseURL() const;
  // The requests read in whole so far.
  std::vector<PeerRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lw::test
