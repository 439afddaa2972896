/*
 * Checks hashing, key derivation, AES-GCM, random bytes and the key container against published
 * vectors and against OpenSSL. The one-shot cipher functions are tied to the vectors first, then
 * the reusable context is compared with them chunk by chunk, and its two engines with a reference
 * built directly on OpenSSL. Failure paths are held to the same standard: wrong sizes throw, while
 * altered input returns false and leaves a zeroed output. The last test reads the process's memory
 * map to see where keys live.
 */
#include "core/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"

namespace lw::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Calling value() makes a mistyped vector throw instead of passing on as empty bytes.
Bytes hex(std::string_view text) { return text::decodeHex(text).value(); }
std::string hexOf(std::span<const std::uint8_t> bytes) { return text::hexString(bytes); }

TEST(CryptoTest, Sha256KnownAnswersOneShotAndIncremental) {
  EXPECT_EQ(hexOf(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexOf(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The two-block message of FIPS 180-2, fed in uneven pieces.
  std::string_view message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The 56 bytes arrive as 1, 0, 54 and 1. With the padding byte and the 8-byte length they make
  // 65, one more than a 64-byte block holds, so finishing needs a second block.
  Sha256 hasher;
  hasher.update(message.substr(0, 1));
  hasher.update(std::span<const std::uint8_t>{});
  hasher.update(message.substr(1, 54));
  hasher.update(message.substr(55));
  EXPECT_EQ(hexOf(hasher.finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // finish ends the hasher: both further input and a second finish must throw.
  EXPECT_THROW(hasher.update("more"), CryptoError);
  EXPECT_THROW(hasher.finish(), CryptoError);

  // A moved hasher carries its state.
  Bytes data(200'000);
  // The byte counter wraps after 255, so the data repeats the values 0 to 255.
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  Sha256 first;
  // Hashed partly before and partly after the move. The digest equals the one-shot result only if
  // the state came across intact.
  first.update(std::span(data).first(65'536));
  Sha256 second = std::move(first);
  second.update(std::span(data).subspan(65'536));
  EXPECT_EQ(second.finish(), sha256(data));
}

TEST(CryptoTest, HkdfSha256KnownAnswers) {
  // RFC 5869, test case 1.
  Bytes ikm(22, 0x0b);
  // 42 bytes need two rounds of the 32-byte hash, the second one cut to 10 bytes.
  SecureBytes okm = hkdfSha256(ikm, hex("000102030405060708090a0b0c"),
                               hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hexOf(okm.span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 5869, test case 3: no salt and no info.
  EXPECT_EQ(hexOf(hkdfSha256(ikm, {}, {}, 42).span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  EXPECT_THROW(hkdfSha256(ikm, {}, {}, 0), CryptoError);
  // The output length is limited to 255 hash blocks, 8160 bytes. One byte more throws, and so does
  // a length of zero.
  EXPECT_THROW(hkdfSha256(ikm, {}, {}, 255 * 32 + 1), CryptoError);
  EXPECT_EQ(hkdfSha256(ikm, {}, {}, 255 * 32).size(), 255u * 32);
}

// The GCM specification's test case 16: AES-256, 96-bit IV, 60 bytes of plaintext, 20 bytes of
// authenticated data.
struct GcmVector {
  // Default member values give each GcmVector a full, valid set, so a test can alter one part
  // without touching another test's data.
  SecureBytes key{hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")};
  Bytes nonce = hex("cafebabefacedbaddecaf888");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes plaintext = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  Bytes ciphertext = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
  Bytes tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");
};

TEST(CryptoTest, AesGcmKnownAnswer) {
  GcmVector v;
  Bytes sealed(v.plaintext.size());
  auto tag = aesGcmSeal(v.key, v.nonce, v.aad, v.plaintext, sealed);
  EXPECT_EQ(hexOf(sealed), hexOf(v.ciphertext));
  EXPECT_EQ(hexOf(tag), hexOf(v.tag));

  Bytes opened(v.ciphertext.size());
  // Asserted, because comparing the plaintext says nothing once the tag has been refused.
  ASSERT_TRUE(aesGcmOpen(v.key, v.nonce, v.aad, v.ciphertext, v.tag, opened));
  EXPECT_EQ(opened, v.plaintext);

  // Test case 13: zero key and IV, nothing to encrypt, only the tag.
  SecureBytes zeroKey(32);
  Bytes zeroNonce(12);
  EXPECT_EQ(hexOf(aesGcmSeal(zeroKey, zeroNonce, {}, {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(CryptoTest, AesGcmOpenRefusesAnyAlteration) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*alter)(GcmVector&);
  };
  const Case cases[] = {
      {"tag", [](GcmVector& v) { v.tag[15] ^= 0x01; }},
      {"aad", [](GcmVector& v) { v.aad[0] ^= 0x80; }},
      {"no aad", [](GcmVector& v) { v.aad.clear(); }},
      {"ciphertext", [](GcmVector& v) { v.ciphertext[30] ^= 0x04; }},
      {"nonce", [](GcmVector& v) { v.nonce[11] ^= 0x01; }},
      {"key", [](GcmVector& v) { v.key.data()[0] ^= 0x01; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so exactly one part differs from the valid message.
    GcmVector v;
    c.alter(v);
    // Filled with a non-zero value, so the check for zeros below proves that a refusal clears the
    // buffer and did not merely leave it untouched.
    Bytes opened(v.ciphertext.size(), 0xee);
    EXPECT_FALSE(aesGcmOpen(v.key, v.nonce, v.aad, v.ciphertext, v.tag, opened)) << c.what;
    EXPECT_EQ(opened, Bytes(opened.size(), 0)) << c.what << ": unauthenticated bytes left behind";
  }
}

TEST(CryptoTest, AesGcmWorksInPlaceAndRefusesWrongSizes) {
  SecureBytes key = randomKey();
  Bytes nonce(kAesGcmNonceSize);
  randomBytes(nonce);
  Bytes aad = {1, 2, 3};
  Bytes data(100'000);
  std::iota(data.begin(), data.end(), std::uint8_t{7});
  Bytes original = data;

  // Input and output are the same buffer, for sealing here and for opening below.
  auto tag = aesGcmSeal(key, nonce, aad, data, data);
  EXPECT_NE(data, original);
  ASSERT_TRUE(aesGcmOpen(key, nonce, aad, data, tag, data));
  EXPECT_EQ(data, original);

  Bytes out(data.size());
  // Each call below has one wrong size: a 16-byte key, a 16-byte nonce, a 10-byte output for
  // 100,000 bytes of input, or a 15-byte tag. These throw, unlike a failed authentication, which
  // returns false.
  SecureBytes shortKey(16);
  Bytes longNonce(16);
  EXPECT_THROW(aesGcmSeal(shortKey, nonce, aad, data, out), CryptoError);
  EXPECT_THROW(aesGcmSeal(key, longNonce, aad, data, out), CryptoError);
  EXPECT_THROW(aesGcmSeal(key, nonce, aad, data, std::span(out).first(10)), CryptoError);
  EXPECT_THROW(aesGcmOpen(key, nonce, aad, data, std::span(tag).first(15), out), CryptoError);
  EXPECT_THROW(aesGcmOpen(key, nonce, aad, data, tag, std::span(out).first(10)), CryptoError);
}

// A file's chunks sealed and opened through one context per file: the same bytes as the one-shot
// functions give chunk by chunk, whatever the file's size, and a refusal leaves the context usable.
TEST(CryptoTest, AesGcmContextMatchesOneShotOverAFileOfChunks) {
  constexpr std::size_t kChunk = 65'536;
  const SecureBytes key = randomKey();
  // The sizes sit around the chunk boundary: empty, one byte, one short of a chunk, exactly one,
  // one over, and three chunks with a 17-byte rest.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1,
                           3 * kChunk + 17}) {
    SCOPED_TRACE(size);
    Bytes file(size);
    // The pattern repeats after 256 bytes and a chunk is a multiple of that, so the full chunks of
    // a file are identical. Their nonce and authenticated data are what set them apart.
    std::iota(file.begin(), file.end(), static_cast<std::uint8_t>(size));
    std::vector<std::span<const std::uint8_t>> chunks;
    // The test for at == 0 gives an empty file one empty chunk, so tags[0] exists below. A file of
    // exactly one chunk gets no empty second one.
    for (std::size_t at = 0; at == 0 || at < size; at += kChunk) {
      chunks.push_back(std::span(file).subspan(at, std::min(kChunk, size - at)));
    }
    auto nonceOf = [](std::size_t index) {
      Bytes nonce(kAesGcmNonceSize);
      // The index in the last byte gives each chunk of a file its own nonce; the largest file here
      // has four chunks.
      nonce[11] = static_cast<std::uint8_t>(index);
      return nonce;
    };
    auto aadOf = [](std::size_t index) {
      // Binds the chunk's position into the tag, so a chunk opened under another index would be
      // refused.
      return Bytes{'Q', 'M', 'F', static_cast<std::uint8_t>(index)};
    };

    AesGcmContext sealer(key);
    Sha256 hashedAsSealed;
    std::vector<Bytes> sealed;
    std::vector<std::array<std::uint8_t, kAesGcmTagSize>> tags;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Hashing runs between the seal calls, and the digest must still equal that of the whole
      // file.
      hashedAsSealed.update(chunks[i]);
      sealed.emplace_back(chunks[i].size());
      tags.push_back(sealer.seal(nonceOf(i), aadOf(i), chunks[i], sealed[i]));
      Bytes oneShot(chunks[i].size());
      EXPECT_EQ(aesGcmSeal(key, nonceOf(i), aadOf(i), chunks[i], oneShot), tags[i]) << i;
      EXPECT_EQ(oneShot, sealed[i]) << i;
    }
    EXPECT_EQ(hashedAsSealed.finish(), sha256(file));

    // The sealing context opens as well: the direction changes with the message.
    for (bool reuseSealer : {true, false}) {
      AesGcmContext fresh(key);
      // The first pass opens with the context that has just sealed, the second with one that has
      // never sealed.
      AesGcmContext& context = reuseSealer ? sealer : fresh;
      Bytes opened;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        Bytes chunk(sealed[i].size());
        ASSERT_TRUE(context.open(nonceOf(i), aadOf(i), sealed[i], tags[i], chunk)) << i;
        opened.insert(opened.end(), chunk.begin(), chunk.end());
      }
      EXPECT_EQ(opened, file);
    }

    // A tampered tag, then a tampered byte, are refused; the next chunk still opens.
    AesGcmContext context(key);
    // A copy is damaged, so the true tag stays available for the checks that follow.
    auto badTag = tags[0];
    badTag[0] ^= 0x01;
    Bytes chunk(sealed[0].size(), 0xee);
    EXPECT_FALSE(context.open(nonceOf(0), aadOf(0), sealed[0], badTag, chunk));
    EXPECT_EQ(chunk, Bytes(chunk.size(), 0));
    // An empty chunk has no last byte to alter, and back() on an empty vector is undefined.
    if (!sealed[0].empty()) {
      Bytes altered = sealed[0];
      altered.back() ^= 0x80;
      EXPECT_FALSE(context.open(nonceOf(0), aadOf(0), altered, tags[0], chunk));
    }
    // For a file of one chunk this is chunk 0 again, now with its true tag and bytes, right after
    // they were refused in altered form.
    const std::size_t last = chunks.size() - 1;
    Bytes lastChunk(sealed[last].size());
    EXPECT_TRUE(context.open(nonceOf(last), aadOf(last), sealed[last], tags[last], lastChunk));
    EXPECT_TRUE(std::equal(lastChunk.begin(), lastChunk.end(), chunks[last].begin(),
                           chunks[last].end()));
  }

  SecureBytes shortKey(16);
  EXPECT_THROW(AesGcmContext{shortKey}, CryptoError);
  AesGcmContext context(key);
  // Input and output match in size, leaving the nonce as the one thing wrong.
  Bytes longNonce(16), out(4), in(4);
  EXPECT_THROW(context.seal(longNonce, {}, in, out), CryptoError);
}

// OpenSSL's own AES-256-GCM, the reference both engines must match byte for byte.
std::pair<Bytes, std::array<std::uint8_t, kAesGcmTagSize>> referenceSeal(
    const SecureBytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext) {
  // The deleter frees the context on return. The EXPECT checks below do not leave the function
  // when they fail.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes sealed(plaintext.size() + 16);
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  int written = 0;
  int ignored = 0;
  // No nonce length is set, so OpenSSL takes its GCM default of 12 bytes; callers must pass a
  // nonce of that size.
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
  // A null output tells OpenSSL that these bytes are authenticated but not encrypted. They must go
  // in before the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &ignored, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), sealed.data(), &written, plaintext.data(),
                              static_cast<int>(plaintext.size())),
            1);
  // GCM adds no padding, so this writes nothing more, but the tag can be read only after it.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &ignored), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
  sealed.resize(plaintext.size());
  return {sealed, tag};
}

// Both engines (the CPU's AES instructions and the portable one) give OpenSSL's bytes and tags for
// every length around the block and the eight-block stride, and open what the other sealed.
TEST(CryptoTest, AesGcmEnginesMatchOpenSslsCipher) {
  const SecureBytes key = randomKey();
  AesGcmContext fastest(key, AesGcmContext::Engine::fastest);
  AesGcmContext portable(key, AesGcmContext::Engine::portable);
  // Lengths on both sides of the 16-byte block and the 128-byte stride. 143 is a full stride plus
  // 15 bytes, and the last size is a long run with a 13-byte tail.
  for (std::size_t size : {0, 1, 15, 16, 17, 127, 128, 129, 143, 1'000, 65'536 + 13}) {
    for (std::size_t aadSize : {0, 5, 300}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << aadSize << " authenticated");
      Bytes nonce(kAesGcmNonceSize), aad(aadSize), plaintext(size);
      randomBytes(nonce);
      randomBytes(aad);
      randomBytes(plaintext);
      const auto [expected, expectedTag] = referenceSeal(key, nonce, aad, plaintext);
      Bytes sealedFast(size), sealedPortable(size), opened(size);
      EXPECT_EQ(fastest.seal(nonce, aad, plaintext, sealedFast), expectedTag);
      EXPECT_EQ(portable.seal(nonce, aad, plaintext, sealedPortable), expectedTag);
      EXPECT_EQ(sealedFast, expected);
      EXPECT_EQ(sealedPortable, expected);
      // Each engine opens what the other one sealed, so a mistake that an engine makes alike in
      // both directions cannot cancel itself out.
      ASSERT_TRUE(fastest.open(nonce, aad, sealedPortable, expectedTag, opened));
      EXPECT_EQ(opened, plaintext);
      ASSERT_TRUE(portable.open(nonce, aad, sealedFast, expectedTag, opened));
      EXPECT_EQ(opened, plaintext);
    }
  }
}

TEST(CryptoTest, RandomBytesComparisonAndSecureBytes) {
  SecureBytes a = randomKey();
  SecureBytes b = randomKey();
  EXPECT_EQ(a.size(), kAesGcmKeySize);
  // Two independent 256-bit keys being equal is too unlikely to matter, so equality here would
  // mean a source that repeats itself.
  EXPECT_FALSE(a == b);
  Bytes none;
  // An empty request is valid and does nothing.
  EXPECT_NO_THROW(randomBytes(none));

  Bytes x = {1, 2, 3, 4};
  EXPECT_TRUE(constantTimeEqual(x, Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(constantTimeEqual(x, Bytes{1, 2, 3, 5}));
  // A shorter value with equal leading bytes is unequal; the lengths count as well.
  EXPECT_FALSE(constantTimeEqual(x, Bytes{1, 2, 3}));
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));

  SecureBytes copy = a;
  EXPECT_TRUE(copy == a);
  SecureBytes moved = std::move(copy);
  EXPECT_TRUE(moved == a);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the bytes must not stay behind
  b = std::move(moved);
  EXPECT_TRUE(b == a);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  // Clearing the copy must leave the source alone: the final comparison would hold if both had
  // been emptied.
  b = a;
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b == a);
}

}  // namespace
// The VmFlags of the mapping that holds `address`, from the process's own memory map.
static std::string mappingFlags(const void* address) {
  // smaps lists each mapping as an address line followed by its "Name: value" lines, so the flags
  // belong to the address line last seen.
  std::ifstream maps("/proc/self/smaps");
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    char dash = 0;
    std::istringstream range(line);
    // Accepts address lines such as "7f00-7f10 rw-p ...". A name such as "AnonHugePages:" begins
    // with a hex digit, but no dash follows it. The colon test helps too: in a "Name: value" line
    // the first colon precedes the first space.
    if (range >> std::hex >> start >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      // Set anew at each address line, so leaving the wanted mapping turns it off. The end address
      // is exclusive.
      inside = start <= where && where < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  // Reached when the address or the file cannot be found. The search for " dd" then fails, so the
  // test does not pass by accident.
  return {};
}

TEST(CryptoTest, KeysLiveInMemoryLeftOutOfCoreDumpsAndStayEqualWhenCopiedOrMoved) {
  const SecureBytes key = randomKey();
  // Asserted first, because the mapping flags are of interest only for an address inside the
  // secure heap.
  ASSERT_TRUE(isInSecureHeap(key.data()));
  // "dd": the kernel leaves the mapping out of core dumps.
  EXPECT_NE(mappingFlags(key.data()).find(" dd"), std::string::npos) << mappingFlags(key.data());

  SecureBytes copy = key;
  EXPECT_TRUE(isInSecureHeap(copy.data()));
  EXPECT_EQ(copy, key);
  SecureBytes moved = std::move(copy);
  EXPECT_EQ(moved, key);
  EXPECT_TRUE(copy.empty());

  // A secret larger than the secure heap still works, from the ordinary heap.
  SecureBytes large(256 * 1'024);
  EXPECT_FALSE(isInSecureHeap(large.data()));
  // Writes one byte to show that the memory from the fallback is usable, not just reported as
  // allocated.
  large.span()[0] = 1;
  EXPECT_EQ(large.size(), 256u * 1'024);
}

}  // namespace lw::crypto
