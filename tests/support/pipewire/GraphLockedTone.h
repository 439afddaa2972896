#pragma once

// A playback client whose sine tone is a function of the graph's position: each cycle it writes
// the samples that belong at that cycle's place on the graph. A cycle it misses (on a busy
// machine any client does) is silence in the graph and never shifts the tone after it, so a
// recording of it shows by the tone's phase alone where on the graph each stretch of its audio
// was made: a recording that lost audio jumps in phase by what it lost, one that lost nothing
// keeps its phase across every boundary.
//
// The tone runs at a whole number of hertz against 48 kHz, so its phase at any 48 kHz frame is
// exact, and a length is seen by its phase up to whole seconds.

#include <cstdint>
#include <memory>
#include <string>

namespace lw::test {

class GraphLockedTone {
 public:
  static constexpr double kAmplitude = 0.5;

  // Plays `hertz` into `sink` (the session manager links it), or with an empty sink unlinked,
  // for the caller to link (PrivatePipeWire::linkIntoSource), as `nodeName`, on the server this
  // process is pointed at, on a connection and real-time thread of its own.
  GraphLockedTone(const std::string& nodeName, const std::string& sink, int hertz);
  ~GraphLockedTone();
  GraphLockedTone(const GraphLockedTone&) = delete;
  GraphLockedTone& operator=(const GraphLockedTone&) = delete;

  // The tone's phase at a 48 kHz frame position, in radians (0 to 2π).
  static double phaseAt(int hertz, double frame);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lw::test
