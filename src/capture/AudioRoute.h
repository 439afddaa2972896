#pragma once

// What the audio route monitor samples once a second, and the events that the difference
// between two samples makes.

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/CaptureModel.h"

namespace lw {

// A device's stream format as far as a route change is concerned.
struct AudioRouteStreamFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::uint32_t formatID = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t framesPerPacket = 0;

  bool operator==(const AudioRouteStreamFormat&) const = default;
};

struct AudioRouteSnapshot {
  std::optional<std::uint32_t> inputDevice;
  std::optional<std::uint32_t> outputDevice;
  std::optional<AudioRouteStreamFormat> inputFormat;
  std::optional<AudioRouteStreamFormat> outputFormat;
  bool microphonePermissionGranted = false;

  bool operator==(const AudioRouteSnapshot&) const = default;
};

// microphoneChanged, outputChanged, microphonePermissionRevoked, in this order, each at most once.
// A permission that becomes granted changes nothing.
std::vector<AudioRouteEvent> audioRouteEvents(const AudioRouteSnapshot& previous, const AudioRouteSnapshot& current);

}  // namespace lw
