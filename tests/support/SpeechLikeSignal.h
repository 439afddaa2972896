#pragma once

// A stand-in for a voice, for tests and benchmarks that depend on what is recorded: a buzz of
// harmonics whose pitch glides, opened and closed at syllable rate, over a quiet noise floor.
// A pure tone is far from what a meeting sounds like: the AAC encoder spends its effort very
// differently on the two.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace lw::test {

inline std::vector<float> speechLikeSignal(double sampleRate, std::int64_t frames, double basePitch = 140.0) {
  std::vector<float> samples(static_cast<std::size_t>(frames));
  std::uint32_t noise = 1;
  double phase = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1'664'525u + 1'013'904'223u;
    const double white = static_cast<double>(noise >> 8) / (1 << 24) - 0.5;
    const double t = static_cast<double>(i) / sampleRate;
    const double pitch = basePitch + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    phase += 2.0 * std::numbers::pi * pitch / sampleRate;
    double buzz = 0;
    for (int harmonic = 1; harmonic <= 20; ++harmonic) buzz += std::sin(harmonic * phase) / harmonic;
    const double syllables = std::max(0.0, std::sin(2.0 * std::numbers::pi * 4.0 * t));
    samples[i] = static_cast<float>(0.15 * syllables * buzz + 0.002 * white);
  }
  return samples;
}

}  // namespace lw::test
