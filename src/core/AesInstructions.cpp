#include "core/AesInstructions.h"

#include <immintrin.h>

// This file is compiled with optimisation in every build: unoptimised, the round keys being
// computed would pass through the stack, which a core dump holds.
// (Lambdas would not inherit the target, hence none here.)
#define LW_AES_TARGET __attribute__((target("aes,ssse3")))
#define LW_AES_INLINE __attribute__((target("aes,ssse3"), always_inline)) inline

namespace lw::crypto::aes_instructions {
namespace {

constexpr int kRounds = 14;
constexpr std::size_t kLanes = 8;

LW_AES_INLINE __m128i loadKey(const void* schedule, int round) {
  return _mm_loadu_si128(static_cast<const __m128i*>(schedule) + round);
}

// One word of the schedule's recurrence: each word of `previous` is xored with all the words
// before it, then with `assist` (one word of the assist instruction, broadcast).
LW_AES_INLINE __m128i nextRoundKey(__m128i previous, __m128i assist) {
  __m128i shifted = _mm_slli_si128(previous, 4);
  previous = _mm_xor_si128(previous, shifted);
  shifted = _mm_slli_si128(shifted, 4);
  previous = _mm_xor_si128(previous, shifted);
  shifted = _mm_slli_si128(shifted, 4);
  previous = _mm_xor_si128(previous, shifted);
  return _mm_xor_si128(previous, assist);
}

// Round keys 2n and 2n + 1 from the two before them; the round constant must be an immediate.
template <int RoundConstant, bool Second>
LW_AES_INLINE void expandPair(__m128i& even, __m128i& odd, __m128i* out) {
  even = nextRoundKey(even, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, RoundConstant), 0xff));
  _mm_storeu_si128(out, even);
  if constexpr (Second) {
    odd = nextRoundKey(odd, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0x00), 0xaa));
    _mm_storeu_si128(out + 1, odd);
  }
}

LW_AES_INLINE __m128i encrypt(__m128i block, const void* schedule) {
  block = _mm_xor_si128(block, loadKey(schedule, 0));
  for (int round = 1; round < kRounds; ++round) block = _mm_aesenc_si128(block, loadKey(schedule, round));
  return _mm_aesenclast_si128(block, loadKey(schedule, kRounds));
}

// Reverses a block's bytes: the counter block's big-endian last word becomes the lowest
// little-endian lane, where a 32-bit add counts it up modulo 2^32 as counter mode wants.
LW_AES_INLINE __m128i reversed(__m128i block) {
  return _mm_shuffle_epi8(block, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

}  // namespace

bool available() { return __builtin_cpu_supports("aes"); }

LW_AES_TARGET void expandKey(const std::uint8_t* key, void* schedule) {
  auto* out = static_cast<__m128i*>(schedule);
  __m128i even = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  _mm_storeu_si128(out, even);
  _mm_storeu_si128(out + 1, odd);
  expandPair<0x01, true>(even, odd, out + 2);
  expandPair<0x02, true>(even, odd, out + 4);
  expandPair<0x04, true>(even, odd, out + 6);
  expandPair<0x08, true>(even, odd, out + 8);
  expandPair<0x10, true>(even, odd, out + 10);
  expandPair<0x20, true>(even, odd, out + 12);
  expandPair<0x40, false>(even, odd, out + 14);
}

LW_AES_TARGET void encryptBlock(const unsigned char in[16], unsigned char out[16], const void* schedule) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encrypt(block, schedule));
}

// Eight blocks at a time, so that the instructions of independent blocks overlap.
LW_AES_TARGET void encryptCounterBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks,
                                        const void* schedule, const unsigned char counter[16]) {
  __m128i count = reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)));
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i lanes[kLanes];
    const __m128i first = loadKey(schedule, 0);
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      lanes[lane] = _mm_xor_si128(reversed(count), first);
      count = _mm_add_epi32(count, one);
    }
    for (int round = 1; round < kRounds; ++round) {
      const __m128i roundKey = loadKey(schedule, round);
#pragma GCC unroll 8
      for (std::size_t lane = 0; lane < kLanes; ++lane) lanes[lane] = _mm_aesenc_si128(lanes[lane], roundKey);
    }
    const __m128i last = loadKey(schedule, kRounds);
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const __m128i stream = _mm_aesenclast_si128(lanes[lane], last);
      const __m128i plain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * lane));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * lane), _mm_xor_si128(plain, stream));
    }
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i stream = encrypt(reversed(count), schedule);
    count = _mm_add_epi32(count, one);
    const __m128i plain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(plain, stream));
  }
}

}  // namespace lw::crypto::aes_instructions
