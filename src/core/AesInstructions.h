#pragma once

// AES-256 on the CPU's AES instructions, for the GCM mode of Crypto.cpp. Unlike OpenSSL's EVP
// ciphers, these keep the key schedule where the caller puts it: in the secure heap.

#include <cstddef>
#include <cstdint>

namespace lw::crypto::aes_instructions {

// Fifteen round keys of 16 bytes.
inline constexpr std::size_t kScheduleBytes = 15 * 16;

bool available();

// Expands a 32-byte key into kScheduleBytes at `schedule`.
void expandKey(const std::uint8_t* key, void* schedule);

// The shapes of OpenSSL's block128_f and ctr128_f, which its GCM mode drives. The counter function
// encrypts `blocks` blocks of `in` into `out` in counter mode from `counter`, whose last four bytes
// count up (big-endian, modulo 2^32); `counter` itself is left as it is.
void encryptBlock(const unsigned char in[16], unsigned char out[16], const void* schedule);
void encryptCounterBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks,
                          const void* schedule, const unsigned char counter[16]);

}  // namespace lw::crypto::aes_instructions
