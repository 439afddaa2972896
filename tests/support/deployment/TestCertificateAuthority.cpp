/*
 * Builds a short-lived P-256 certificate authority in memory with OpenSSL and issues loopback
 * server certificates signed by it. The constructor makes the self-signed root; each issued
 * credential gets a fresh key and names the root as issuer. Both paths go through the same steps:
 * fill in the certificate, set the issuer, add extensions, and sign last, because the signature
 * covers everything before it. Failures that are checked surface as std::runtime_error.
 */
#include "support/deployment/TestCertificateAuthority.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace lw::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what);
}

EvpKeyPointer makeKey() {
  EvpKeyPointer key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

X509Pointer makeCertificate(long serial, const std::string& commonName, EVP_PKEY* subjectKey) {
  X509Pointer certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // A minute back, so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  // Counted from now, not from notBefore: the certificate spans 24 hours and one minute in all.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
  X509_set_pubkey(certificate.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Returned unsigned and without an issuer name; the caller must supply both.
  return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // Appends a copy (-1 means at the end), so the local extension must still be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : key_(makeKey()), certificate_(makeCertificate(1, commonName, key_.get())) {
  X509_set_issuer_name(certificate_.get(), X509_get_subject_name(certificate_.get()));
  addExtension(certificate_.get(), certificate_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate_.get(), certificate_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key already set on the certificate. Issued certificates copy this
  // identifier, so it must exist before any are made.
  addExtension(certificate_.get(), certificate_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(certificate_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");
}

ServerCredential TestCertificateAuthority::issueLoopbackServerCredential() const {
  ServerCredential credential{nullptr, makeKey()};
  credential.certificate = makeCertificate(2, "localhost", credential.key.get());
  X509* certificate = credential.certificate.get();
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_.get()));
  addExtension(certificate, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, certificate_.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, certificate_.get(), NID_ext_key_usage, "serverAuth");
  // Fails if the issuer has no subject key identifier to copy.
  addExtension(certificate, certificate_.get(), NID_authority_key_identifier, "keyid:always");
  // Clients connecting by address match the IP entries, not the common name.
  addExtension(certificate, certificate_.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  check(X509_sign(certificate, key_.get(), EVP_sha256()) > 0, "server signature");
  return credential;
}

std::string TestCertificateAuthority::certificatePEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), certificate_.get()) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The buffer belongs to the BIO and has no terminator, so it is copied by length before the BIO
  // is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace lw::test
