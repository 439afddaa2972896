#pragma once

// Terminates TLS for the fake deployment and hands every request on, byte for byte, to the
// plain HTTP server behind it on loopback, and the answer back. HTTP server libraries file a
// request's header fields in a map; the front reads each request head itself, so that a test
// can check the order in which a client sent them. A client may send one request after another
// on a connection it keeps.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {

class TlsFront {
 public:
  // The header field the front adds to each request it hands on: its value is what `onHead`
  // returned for that request's field names.
  static constexpr const char* kTagHeader = "X-Fake-Deployment-Head";
  // An answer carrying this header field is not relayed: the front closes the connection, as a
  // deployment does that goes away after taking the request.
  static constexpr const char* kDropHeader = "X-Fake-Deployment-Drop";

  // `onHead` gets the names of a request's header fields, lower-cased, in the order received.
  TlsFront(ServerCredential credential, int upstreamPort,
           std::function<std::string(std::vector<std::string>)> onHead);
  ~TlsFront();

  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const;
  // How many connections clients have opened so far.
  std::size_t acceptedConnections() const;
  // While refusing, as a deployment out of reach: new connections are closed at once, and a
  // request on a kept one, or its answer, ends its connection instead of going through.
  void setRefusing(bool refusing);
  // Stops accepting, ends every open connection and waits for their threads. Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lw::test
