#pragma once

// Reads a recorded track of a GraphLockedTone back by its content: each decoded part placed on
// the track's timeline with the gaps the recording declared, the tone's phase measured in short
// windows and compared with where the timeline puts them. Where audio went missing without a gap,
// or a gap is not the length of the audio missing there, the tone's phase jumps against the
// timeline; a boundary the recording got right keeps it.

#include <cstdint>
#include <string>
#include <vector>

namespace lw::test {

// One track as recorded, on the host-time axis that its parts and gaps share (nanoseconds since
// the run's anchor).
struct RecordedTone {
  // The rate the parts were encoded at.
  std::int64_t sampleRate = 48'000;
  struct Part {
    std::uint64_t startNanoseconds = 0;
    // The part's decoded frames, exactly its frame count.
    std::vector<float> samples;
  };
  struct Gap {
    std::uint64_t startNanoseconds = 0;
    std::uint64_t durationNanoseconds = 0;
  };
  std::vector<Part> parts;
  std::vector<Gap> gaps;
};

struct ToneReading {
  // Where the tone's phase jumped against the timeline, between two windows of tone.
  struct Jump {
    enum class Across { gap, partBoundary, insidePart };
    std::int64_t atFrame = 0;
    double framesOff = 0;
    Across across = Across::insidePart;
  };
  std::vector<Jump> jumps;
  // Gaps and part boundaries without a gap across which the tone kept its phase.
  std::int64_t gapsConfirmed = 0;
  std::int64_t boundariesConfirmed = 0;
  // Silent stretches inside the tone (48 kHz frames): all of them, and those a plain client of the
  // same source did not hear.
  std::vector<std::int64_t> silences;
  std::vector<std::int64_t> unexplainedSilences;
  // The windows the phase was read in, and the largest step between consecutive ones (48 kHz
  // frames).
  std::int64_t windows = 0;
  double largestStep = 0;

  std::string describe() const;
};

// How far the tone's phase may wander between windows, in 48 kHz frames: AAC and the resamplers
// between the player and the recording move it by a fraction of a frame.
inline constexpr double kToneToleranceFrames = 4.0;
// Across a gap, where a 44.1 kHz graph's resampler rounds by a few frames more. Still below what a
// gap one cycle off moves the phase of either tone at any of the graph rates (wrapped to the tone's
// period, 8.6 frames and more for quanta of 256 to 1,024).
inline constexpr double kToneToleranceAcrossGapFrames = 8.0;

// `hertz`: the player's tone; `heardSilences`: the silent stretches a plain client of the same
// source heard in the same run, in order (ReferenceCaptureStream): silence in the graph itself,
// where a player missed its cycle. `cycleNanoseconds`: the graph's cycle. A stream that is late
// and loses a cycle cannot tell whether its late buffer came before the lost cycle or after it:
// the audio within two cycles after a gap may sit off by a cycle, and the tone is compared across
// the gap and those cycles together.
ToneReading readTone(const RecordedTone& track, int hertz, const std::vector<std::int64_t>& heardSilences,
                     std::uint64_t cycleNanoseconds);

// The gaps of one track without a gap on the other within `cycleNanoseconds` in place and
// length.
std::vector<RecordedTone::Gap> gapsWithoutTheirLike(const std::vector<RecordedTone::Gap>& gaps,
                                                    const std::vector<RecordedTone::Gap>& others,
                                                    std::uint64_t cycleNanoseconds);
std::string describe(const std::vector<RecordedTone::Gap>& gaps);

}  // namespace lw::test
