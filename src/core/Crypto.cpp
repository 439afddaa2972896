#include "core/Crypto.h"

// AES_set_encrypt_key and AES_encrypt are deprecated for EVP, which cannot keep its key schedule in
// the secure heap (see AesGcmContext below); they serve CPUs without AES instructions.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <malloc.h>
#include <openssl/aes.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/modes.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/AesInstructions.h"

namespace lw::crypto {
namespace {

// OpenSSL takes lengths as int; longer buffers go through in slices of this size.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, KdfContextFree>;

void check(int result, const char* what) {
  if (result != 1) throw CryptoError(what);
}

void checkAesGcmNonce(std::span<const std::uint8_t> nonce) {
  if (nonce.size() != kAesGcmNonceSize) throw CryptoError("AES-256-GCM needs a 12-byte nonce");
}

}  // namespace

// SecureBytes ----------------------------------------------------------------------------------

namespace {

// Room for a few thousand keys; a power of two, as the secure heap requires, and within the
// smallest common limit of locked memory.
constexpr std::size_t kSecureHeapBytes = 64 * 1'024;
constexpr std::size_t kSecureHeapMinimumBytes = 16;

bool secureHeapReady() {
  static const bool ready = [] {
    if (CRYPTO_secure_malloc_initialized()) return true;
    // 2: made, but not locked (the locked-memory limit is lower); still out of core dumps.
    return CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimumBytes) != 0;
  }();
  return ready;
}

}  // namespace

void* allocateSecret(std::size_t size) {
  if (size == 0) size = 1;
  if (secureHeapReady()) {
    if (void* memory = OPENSSL_secure_zalloc(size)) return memory;
  }
  return ::operator new(size);
}

void releaseSecret(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  if (CRYPTO_secure_allocated(memory)) {
    OPENSSL_secure_clear_free(memory, size);
    return;
  }
  OPENSSL_cleanse(memory, size);
  ::operator delete(memory);
}

bool isInSecureHeap(const void* memory) { return CRYPTO_secure_allocated(memory) != 0; }

void releaseThreadState() noexcept { OPENSSL_thread_stop(); }

void wipe(void* memory, std::size_t size) noexcept {
  if (memory != nullptr && size > 0) OPENSSL_cleanse(memory, size);
}

WipedBuffer::WipedBuffer(std::size_t size)
    : bytes_(size == 0 ? nullptr : new std::uint8_t[size]), size_(size) {}

// explicit_bzero runs at memset's speed, where OPENSSL_cleanse goes byte by byte: a part is 8 MiB.
WipedBuffer::~WipedBuffer() {
  if (bytes_) ::explicit_bzero(bytes_.get(), size_);
}

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  if (this != &other) {
    if (bytes_) ::explicit_bzero(bytes_.get(), size_);
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecureBytes::SecureBytes(std::size_t size) : bytes_(size) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

SecureBytes::SecureBytes(const SecureBytes& other) : bytes_(other.bytes_) {}

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
  if (this != &other) {
    clear();
    bytes_ = other.bytes_;
  }
  return *this;
}

// A moved-from vector is empty: the bytes now live only in the destination.
SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecureBytes::~SecureBytes() { clear(); }

void SecureBytes::clear() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

bool operator==(const SecureBytes& a, const SecureBytes& b) {
  return constantTimeEqual(a.span(), b.span());
}

// Randomness and comparison ----------------------------------------------------------------------

void randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t slice = std::min(out.size(), kMaxSlice);
    check(RAND_bytes(out.data(), static_cast<int>(slice)), "secure random source unavailable");
    out = out.subspan(slice);
  }
}

SecureBytes randomKey(std::size_t size) {
  SecureBytes key(size);
  randomBytes(key.span());
  return key;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// SHA-256 ---------------------------------------------------------------------------------------

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct Sha256::State {
  DigestContext ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx) throw CryptoError("out of memory");
  check(EVP_DigestInit_ex2(state_->ctx.get(), EVP_sha256(), nullptr), "SHA-256 init failed");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!state_) throw CryptoError("SHA-256 used after finish");
  if (bytes.empty()) return;
  check(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()), "SHA-256 update failed");
}

void Sha256::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256 Sha256::copy() const {
  if (!state_) throw CryptoError("SHA-256 used after finish");
  Sha256 other;
  check(EVP_MD_CTX_copy_ex(other.state_->ctx.get(), state_->ctx.get()), "SHA-256 copy failed");
  return other;
}

Sha256Digest Sha256::finish() {
  if (!state_) throw CryptoError("SHA-256 used after finish");
  Sha256Digest digest{};
  unsigned int length = 0;
  auto state = std::move(state_);
  check(EVP_DigestFinal_ex(state->ctx.get(), digest.data(), &length), "SHA-256 final failed");
  return digest;
}

// HKDF ------------------------------------------------------------------------------------------

SecureBytes hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t outputSize) {
  constexpr std::size_t kMaxOutput = 255 * 32;
  if (outputSize == 0 || outputSize > kMaxOutput) {
    throw CryptoError("HKDF-SHA256 output size out of range");
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw CryptoError("HKDF unavailable");
  KdfContext ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) throw CryptoError("out of memory");

  // OpenSSL copies the parameters; it never writes through these pointers.
  auto octets = [](const char* name, std::span<const std::uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(
        name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = octets(OSSL_KDF_PARAM_KEY, inputKey);
  // An empty salt acts as HashLen zero bytes (RFC 5869 2.2): HMAC pads its key with zeros.
  if (!salt.empty()) *p++ = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) *p++ = octets(OSSL_KDF_PARAM_INFO, info);
  *p = OSSL_PARAM_construct_end();

  SecureBytes output(outputSize);
  check(EVP_KDF_derive(ctx.get(), output.data(), output.size(), params),
        "HKDF-SHA256 derivation failed");
  return output;
}

// AES-256-GCM -----------------------------------------------------------------------------------

std::array<std::uint8_t, kAesGcmTagSize> aesGcmSeal(const SecureBytes& key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> ciphertext) {
  return AesGcmContext(key).seal(nonce, aad, plaintext, ciphertext);
}

bool aesGcmOpen(const SecureBytes& key, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                std::span<const std::uint8_t> tag, std::span<std::uint8_t> plaintext) {
  return AesGcmContext(key).open(nonce, aad, ciphertext, tag, plaintext);
}

namespace {

// The size OpenSSL gives a GCM state, which it does not declare: what the allocator handed out for
// one (at least the size asked for), found once.
std::size_t gcmStateSize() {
  static const std::size_t size = [] {
    AES_KEY zeroKey{};
    const std::array<std::uint8_t, kAesGcmKeySize> zeros{};
    AES_set_encrypt_key(zeros.data(), 256, &zeroKey);
    GCM128_CONTEXT* probe = CRYPTO_gcm128_new(&zeroKey, reinterpret_cast<block128_f>(AES_encrypt));
    if (probe == nullptr) throw CryptoError("out of memory");
    const std::size_t usable = ::malloc_usable_size(probe);
    CRYPTO_gcm128_release(probe);
    return usable;
  }();
  return size;
}

}  // namespace

// OpenSSL's EVP cipher context allocates its key schedule (which begins with the key) and the GCM
// hash key on the ordinary heap, where a core dump holds them. Here both live in the secure heap,
// left out of dumps and cleared when freed: OpenSSL's GCM mode runs over a schedule of ours, on the
// CPU's AES instructions where it has them, else on OpenSSL's low-level AES.
struct AesGcmContext::State {
  AES_KEY* schedule = nullptr;  // room for either schedule
  GCM128_CONTEXT* gcm = nullptr;
  ctr128_f counterBlocks = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    releaseSecret(gcm, gcmStateSize());
    releaseSecret(schedule, sizeof(AES_KEY));
  }

  // A new message under the key already set: only the nonce and the authenticated data change.
  void start(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad) {
    checkAesGcmNonce(nonce);
    CRYPTO_gcm128_setiv(gcm, nonce.data(), nonce.size());
    if (!aad.empty() && CRYPTO_gcm128_aad(gcm, aad.data(), aad.size()) != 0) {
      throw CryptoError("AES-256-GCM authenticated data too long");
    }
  }

  // The message's bytes, after start(); `output` has room for as many.
  void process(std::span<const std::uint8_t> input, std::uint8_t* output, bool encrypt) {
    if (input.empty()) return;
    int result = 0;
    if (counterBlocks != nullptr) {
      result = encrypt ? CRYPTO_gcm128_encrypt_ctr32(gcm, input.data(), output, input.size(), counterBlocks)
                       : CRYPTO_gcm128_decrypt_ctr32(gcm, input.data(), output, input.size(), counterBlocks);
    } else {
      result = encrypt ? CRYPTO_gcm128_encrypt(gcm, input.data(), output, input.size())
                       : CRYPTO_gcm128_decrypt(gcm, input.data(), output, input.size());
    }
    if (result != 0) throw CryptoError("AES-256-GCM message too long");
  }
};

AesGcmContext::AesGcmContext(const SecureBytes& key, Engine engine)
    : state_(std::make_unique<State>()) {
  static_assert(sizeof(AES_KEY) >= aes_instructions::kScheduleBytes);
  if (key.size() != kAesGcmKeySize) throw CryptoError("AES-256-GCM needs a 32-byte key");
  state_->schedule = static_cast<AES_KEY*>(allocateSecret(sizeof(AES_KEY)));
  state_->gcm = static_cast<GCM128_CONTEXT*>(allocateSecret(gcmStateSize()));
  if (engine == Engine::fastest && aes_instructions::available()) {
    aes_instructions::expandKey(key.data(), state_->schedule);
    CRYPTO_gcm128_init(state_->gcm, state_->schedule, aes_instructions::encryptBlock);
    state_->counterBlocks = aes_instructions::encryptCounterBlocks;
    return;
  }
  if (AES_set_encrypt_key(key.data(), 256, state_->schedule) != 0) {
    throw CryptoError("AES-256-GCM init failed");
  }
  CRYPTO_gcm128_init(state_->gcm, state_->schedule, reinterpret_cast<block128_f>(AES_encrypt));
}

AesGcmContext::~AesGcmContext() = default;
AesGcmContext::AesGcmContext(AesGcmContext&&) noexcept = default;
AesGcmContext& AesGcmContext::operator=(AesGcmContext&&) noexcept = default;

std::array<std::uint8_t, kAesGcmTagSize> AesGcmContext::seal(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext) {
  if (!state_) throw CryptoError("AES-256-GCM context used after move");
  if (ciphertext.size() != plaintext.size()) {
    throw CryptoError("AES-256-GCM ciphertext buffer has the wrong size");
  }
  state_->start(nonce, aad);
  state_->process(plaintext, ciphertext.data(), /*encrypt=*/true);
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  CRYPTO_gcm128_tag(state_->gcm, tag.data(), tag.size());
  return tag;
}

bool AesGcmContext::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> ciphertext,
                         std::span<const std::uint8_t> tag, std::span<std::uint8_t> plaintext) {
  if (!state_) throw CryptoError("AES-256-GCM context used after move");
  if (tag.size() != kAesGcmTagSize) throw CryptoError("AES-256-GCM needs a 16-byte tag");
  if (plaintext.size() != ciphertext.size()) {
    throw CryptoError("AES-256-GCM plaintext buffer has the wrong size");
  }
  state_->start(nonce, aad);
  state_->process(ciphertext, plaintext.data(), /*encrypt=*/false);
  // Compares in constant time.
  if (CRYPTO_gcm128_finish(state_->gcm, tag.data(), tag.size()) != 0) {
    // Unauthenticated plaintext must not be used, not even by mistake.
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return false;
  }
  return true;
}

}  // namespace lw::crypto
