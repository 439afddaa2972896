#pragma once

// What the ad-hoc recording handler needs of the ad-hoc runtime that does the work of an
// attempt, and how the recording's events reach the handler.

#include <functional>
#include <string>

#include "state/AppEffect.h"
#include "state/ServiceEvent.h"

namespace lw {

class AdHocRecordingStarting {
 public:
  virtual ~AdHocRecordingStarting() = default;
  // Returns at once; `completion` receives the attempt's events.
  virtual void start(const effect::BeginAdHocRecording& effect, std::function<void(ServiceEvent)> completion) = 0;
  // True when the id is the recording of the runtime's confirmed run; the runtime then forgets it.
  virtual bool owns(const std::string& clientRecordingID) = 0;
  // Ends the runtime's work for that attempt.
  virtual void cancel(const effect::CancelAdHocRecording& effect) = 0;
  // Whether the next ad-hoc recording is kept whatever its length.
  virtual void setKeepAnyLength(bool keepAnyLength) = 0;
};

class AdHocRecordingLifecycleObserving {
 public:
  virtual ~AdHocRecordingLifecycleObserving() = default;
  virtual void observe(const ServiceEvent& event) = 0;
};

}  // namespace lw
