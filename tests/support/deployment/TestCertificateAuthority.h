#pragma once

// A certificate authority made when a test starts and kept in memory only: nothing of it is
// ever written to disk or committed. It issues server certificates for the loopback addresses.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace lw::test {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Pointer = std::unique_ptr<X509, X509Free>;
using EvpKeyPointer = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

struct ServerCredential {
  X509Pointer certificate;
  EvpKeyPointer key;
};

class TestCertificateAuthority {
 public:
  // A fresh P-256 key and a self-signed CA certificate valid for a day.
  explicit TestCertificateAuthority(const std::string& commonName);

  // A certificate for "localhost", 127.0.0.1 and ::1, signed by this authority.
  ServerCredential issueLoopbackServerCredential() const;

  // The CA certificate in PEM, what a client is told to trust.
  std::string certificatePEM() const;

 private:
  EvpKeyPointer key_;
  X509Pointer certificate_;
};

}  // namespace lw::test
