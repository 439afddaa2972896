#include "capture/AudioRoute.h"

namespace lw {

std::vector<AudioRouteEvent> audioRouteEvents(const AudioRouteSnapshot& previous, const AudioRouteSnapshot& current) {
  std::vector<AudioRouteEvent> events;
  if (previous.inputDevice != current.inputDevice || previous.inputFormat != current.inputFormat) {
    events.push_back(AudioRouteEvent::microphoneChanged);
  }
  if (previous.outputDevice != current.outputDevice || previous.outputFormat != current.outputFormat) {
    events.push_back(AudioRouteEvent::outputChanged);
  }
  if (previous.microphonePermissionGranted && !current.microphonePermissionGranted) {
    events.push_back(AudioRouteEvent::microphonePermissionRevoked);
  }
  return events;
}

}  // namespace lw
