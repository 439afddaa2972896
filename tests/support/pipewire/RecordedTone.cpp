#include "support/pipewire/RecordedTone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <sstream>

#include "support/pipewire/GraphLockedTone.h"

namespace lw::test {
namespace {

// The player's frames, in which lengths are compared.
constexpr std::int64_t kPlayerRate = 48'000;
// Windows of this many frames, each read on its own.
constexpr std::int64_t kBlock = 256;
// AAC smears the first and last frames of a part and the edges of a silence over about one of its
// frames: windows that near are left out of the phase.
constexpr std::int64_t kEdge = 1'024;
// A stream that fell behind by this many cycles and lost some of them cannot tell which of its late
// buffers came before a lost cycle and which after: the audio that many cycles after a gap may sit
// up to that much off, and the tone is compared across the gap and them together.
constexpr std::int64_t kPlacedWithin = 2;
// A window below a tenth of the tone's level is silence.
constexpr double kSilentLevel = 0.1 * GraphLockedTone::kAmplitude / std::numbers::sqrt2;

struct Block {
  std::int64_t position = 0;
  std::size_t part = 0;
  bool silent = false;
  bool nearEdge = false;
  std::optional<double> phase;
};

std::int64_t frameAt(std::uint64_t nanoseconds, std::uint64_t origin, std::int64_t rate) {
  const long double frames = static_cast<long double>(nanoseconds - origin) * rate / 1e9L;
  return static_cast<std::int64_t>(std::llround(frames));
}

double wrapped(double radians) { return std::remainder(radians, 2 * std::numbers::pi); }

// The tone's phase in the window against the player's phase at the same timeline frames (the
// least-squares fit of a·sin φ + b·cos φ), where the window holds the tone whole: one that a
// silence reaches into is no measure of it.
std::optional<double> phaseOffset(const float* samples, std::int64_t position, std::int64_t rate, int hertz) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (std::int64_t i = 0; i < kBlock; ++i) {
    const double phase =
        GraphLockedTone::phaseAt(hertz, static_cast<double>(position + i) * kPlayerRate / static_cast<double>(rate));
    const double s = std::sin(phase);
    const double c = std::cos(phase);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += samples[i] * s;
    xc += samples[i] * c;
  }
  const double determinant = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / determinant;
  const double b = (xc * ss - xs * sc) / determinant;
  const double amplitude = std::hypot(a, b);
  if (amplitude < 0.8 * GraphLockedTone::kAmplitude || amplitude > 1.2 * GraphLockedTone::kAmplitude) return std::nullopt;
  return std::atan2(b, a);
}

}  // namespace

ToneReading readTone(const RecordedTone& track, int hertz, const std::vector<std::int64_t>& heardSilences,
                     std::uint64_t cycleNanoseconds) {
  ToneReading reading;
  if (track.parts.empty() || track.sampleRate <= 0) return reading;
  const std::int64_t rate = track.sampleRate;
  std::vector<const RecordedTone::Part*> parts;
  for (const RecordedTone::Part& part : track.parts) parts.push_back(&part);
  std::sort(parts.begin(), parts.end(),
            [](const auto* a, const auto* b) { return a->startNanoseconds < b->startNanoseconds; });
  std::uint64_t origin = parts.front()->startNanoseconds;
  for (const RecordedTone::Gap& gap : track.gaps) origin = std::min(origin, gap.startNanoseconds);
  std::vector<std::int64_t> gapStarts;
  // Where the audio after each gap is in place for sure.
  std::vector<std::pair<std::int64_t, std::int64_t>> placing;
  const std::int64_t cycle = frameAt(cycleNanoseconds, 0, rate);
  for (const RecordedTone::Gap& gap : track.gaps) {
    gapStarts.push_back(frameAt(gap.startNanoseconds, origin, rate));
    const std::int64_t end = frameAt(gap.startNanoseconds + gap.durationNanoseconds, origin, rate);
    placing.emplace_back(end, end + kPlacedWithin * cycle + kBlock);
  }
  std::sort(gapStarts.begin(), gapStarts.end());

  std::vector<Block> blocks;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::int64_t start = frameAt(parts[p]->startNanoseconds, origin, rate);
    const auto frames = static_cast<std::int64_t>(parts[p]->samples.size());
    for (std::int64_t offset = 0; offset + kBlock <= frames; offset += kBlock) {
      const float* samples = parts[p]->samples.data() + offset;
      double energy = 0;
      for (std::int64_t i = 0; i < kBlock; ++i) energy += static_cast<double>(samples[i]) * samples[i];
      Block block;
      block.position = start + offset;
      block.part = p;
      block.silent = std::sqrt(energy / kBlock) < kSilentLevel;
      block.nearEdge = offset < kEdge || offset + kBlock > frames - kEdge ||
                       std::any_of(placing.begin(), placing.end(), [&](const auto& range) {
                         return start + offset + kBlock > range.first && start + offset < range.second;
                       });
      if (!block.silent) block.phase = phaseOffset(samples, block.position, rate, hertz);
      blocks.push_back(block);
    }
  }

  // Silent stretches: runs of silent windows that follow each other on the timeline. One at the
  // track's start or end is not inside the tone.
  std::size_t nextHeard = 0;
  for (std::size_t i = 0; i < blocks.size();) {
    if (!blocks[i].silent) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < blocks.size() && blocks[end].silent && blocks[end].position == blocks[end - 1].position + kBlock) ++end;
    for (std::size_t k = i; k < end; ++k) {
      // Its edges smear into the windows beside it.
      for (std::size_t j = (k >= 4 ? k - 4 : 0); j < std::min(blocks.size(), k + 5); ++j) {
        if (blocks[j].part == blocks[k].part) blocks[j].nearEdge = true;
      }
    }
    if (i > 0 && end < blocks.size()) {
      const auto length = static_cast<std::int64_t>(end - i) * kBlock * kPlayerRate / rate;
      reading.silences.push_back(length);
      // In order, one the plain client heard no shorter than it (AAC may widen a silence by a
      // window at either edge).
      while (nextHeard < heardSilences.size() && heardSilences[nextHeard] + 2 * kBlock * kPlayerRate / rate < length) {
        ++nextHeard;
      }
      if (nextHeard < heardSilences.size()) {
        ++nextHeard;
      } else {
        reading.unexplainedSilences.push_back(length);
      }
    }
    i = end;
  }

  const Block* previous = nullptr;
  for (const Block& block : blocks) {
    if (!block.phase || block.nearEdge) continue;
    ++reading.windows;
    if (previous != nullptr) {
      const double step = wrapped(*block.phase - *previous->phase) * kPlayerRate / (2 * std::numbers::pi * hertz);
      reading.largestStep = std::max(reading.largestStep, std::abs(step));
      const bool gapBetween = std::any_of(gapStarts.begin(), gapStarts.end(), [&](std::int64_t start) {
        return start > previous->position && start <= block.position;
      });
      const ToneReading::Jump::Across across = gapBetween                     ? ToneReading::Jump::Across::gap
                                               : block.part != previous->part ? ToneReading::Jump::Across::partBoundary
                                                                              : ToneReading::Jump::Across::insidePart;
      const double tolerance =
          across == ToneReading::Jump::Across::gap ? kToneToleranceAcrossGapFrames : kToneToleranceFrames;
      if (std::abs(step) > tolerance) {
        reading.jumps.push_back({block.position, step, across});
      } else if (across == ToneReading::Jump::Across::gap) {
        ++reading.gapsConfirmed;
      } else if (across == ToneReading::Jump::Across::partBoundary) {
        ++reading.boundariesConfirmed;
      }
    }
    previous = &block;
  }
  return reading;
}

std::string ToneReading::describe() const {
  std::ostringstream text;
  text << windows << " windows, largest step " << largestStep << " frames; " << gapsConfirmed << " gaps and "
       << boundariesConfirmed << " boundaries kept the tone;";
  for (const Jump& jump : jumps) {
    text << " jump of " << jump.framesOff << " frames at frame " << jump.atFrame
         << (jump.across == Jump::Across::gap            ? " across a gap"
             : jump.across == Jump::Across::partBoundary ? " across a part boundary"
                                                         : " inside a part")
         << ";";
  }
  text << " silences (frames):";
  for (const std::int64_t silence : silences) text << " " << silence;
  text << "; not heard by the plain client:";
  for (const std::int64_t silence : unexplainedSilences) text << " " << silence;
  return text.str();
}

std::vector<RecordedTone::Gap> gapsWithoutTheirLike(const std::vector<RecordedTone::Gap>& gaps,
                                                    const std::vector<RecordedTone::Gap>& others,
                                                    std::uint64_t cycleNanoseconds) {
  const auto near = [&](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= cycleNanoseconds; };
  std::vector<RecordedTone::Gap> alone;
  for (const RecordedTone::Gap& gap : gaps) {
    const bool matched = std::any_of(others.begin(), others.end(), [&](const RecordedTone::Gap& other) {
      return near(gap.startNanoseconds, other.startNanoseconds) && near(gap.durationNanoseconds, other.durationNanoseconds);
    });
    if (!matched) alone.push_back(gap);
  }
  return alone;
}

std::string describe(const std::vector<RecordedTone::Gap>& gaps) {
  std::ostringstream text;
  for (const RecordedTone::Gap& gap : gaps) {
    text << " " << gap.startNanoseconds / 1'000'000 << " ms + " << gap.durationNanoseconds / 1'000 << " us";
  }
  return text.str();
}

}  // namespace lw::test
