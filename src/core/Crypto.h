#pragma once

// Cryptography over OpenSSL 3 libcrypto. Keys live in SecureBytes, cleared when released.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace lw::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Memory for secrets. Key bytes come from OpenSSL's secure heap, made on first use: locked in
// memory where the limit allows, left out of core dumps, cleared when freed. When the heap is
// full they fall back to the ordinary heap, still cleared when freed.
void* allocateSecret(std::size_t size);
void releaseSecret(void* memory, std::size_t size) noexcept;
// Whether the secret's bytes live in the secure heap.
bool isInSecureHeap(const void* memory);
// Overwrites bytes in a way the compiler keeps.
void wipe(void* memory, std::size_t size) noexcept;
// Releases what OpenSSL keeps for the calling thread (its random generators above all). A thread
// of our own that used OpenSSL calls it as it ends; OpenSSL frees it itself only for the main
// thread, at exit.
void releaseThreadState() noexcept;

template <class T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(allocateSecret(count * sizeof(T))); }
  void deallocate(T* memory, std::size_t count) noexcept { releaseSecret(memory, count * sizeof(T)); }
  friend bool operator==(const SecretAllocator&, const SecretAllocator&) = default;
};

// Ordinary memory that is cleared before it is freed: buffers of plaintext audio.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* memory, std::size_t count) noexcept {
    wipe(memory, count * sizeof(T));
    std::allocator<T>().deallocate(memory, count);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) = default;
};
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A block of ordinary memory of a size fixed when it is made, left uninitialised (it is filled
// at once, by a read) and cleared before it is freed: a part's plaintext audio. Unlike
// WipedBytes it costs no zeroing pass, and its pages are first touched by whoever fills it.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(std::size_t size);
  ~WipedBuffer();
  WipedBuffer(WipedBuffer&& other) noexcept;
  WipedBuffer& operator=(WipedBuffer&& other) noexcept;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Owns secret bytes and overwrites them (OPENSSL_cleanse) on destruction and on move-from.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t size);
  explicit SecureBytes(std::span<const std::uint8_t> bytes);
  SecureBytes(const SecureBytes&);
  SecureBytes& operator=(const SecureBytes&);
  SecureBytes(SecureBytes&&) noexcept;
  SecureBytes& operator=(SecureBytes&&) noexcept;
  ~SecureBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  void clear();

  // Constant time over the contents.
  friend bool operator==(const SecureBytes& a, const SecureBytes& b);

 private:
  std::vector<std::uint8_t, SecretAllocator<std::uint8_t>> bytes_;
};

// Fills `out` from the secure random source; throws CryptoError when it fails.
void randomBytes(std::span<std::uint8_t> out);
SecureBytes randomKey(std::size_t size = kAesGcmKeySize);

// Constant-time comparison; different lengths compare unequal.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // A hasher that goes on from where this one stands; this one is unchanged.
  Sha256 copy() const;
  Sha256Digest finish();  // the hasher may not be used afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HKDF-SHA256 (RFC 5869) with explicit salt and info.
SecureBytes hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t outputSize);

// AES-256-GCM with an explicit 12-byte nonce and authenticated data. seal writes
// plaintext.size() bytes to `ciphertext` and returns the 16-byte tag; open verifies the tag and
// returns false (with `plaintext` cleared) when authentication fails. Both throw CryptoError for
// wrong key, nonce or buffer sizes.
std::array<std::uint8_t, kAesGcmTagSize> aesGcmSeal(const SecureBytes& key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> ciphertext);
bool aesGcmOpen(const SecureBytes& key, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                std::span<const std::uint8_t> tag, std::span<std::uint8_t> plaintext);

// AES-256-GCM under one key for many messages, as a file's chunks are sealed: the cipher and its
// key schedule are set up once, and each message only sets its nonce and authenticated data.
// seal and open give exactly what aesGcmSeal and aesGcmOpen give for the same key and take the
// same sizes; the key is not kept outside the cipher state, which is cleared on destruction.
// One context serves one thread at a time. The key schedule lives in the secure heap, as keys do.
class AesGcmContext {
 public:
  // `fastest` uses the CPU's AES instructions where it has them; `portable` never does (what a
  // CPU without them runs).
  enum class Engine { fastest, portable };
  explicit AesGcmContext(const SecureBytes& key, Engine engine = Engine::fastest);
  ~AesGcmContext();
  AesGcmContext(AesGcmContext&&) noexcept;
  AesGcmContext& operator=(AesGcmContext&&) noexcept;

  std::array<std::uint8_t, kAesGcmTagSize> seal(std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> aad,
                                                std::span<const std::uint8_t> plaintext,
                                                std::span<std::uint8_t> ciphertext);
  bool open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
            std::span<std::uint8_t> plaintext);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lw::crypto
