#pragma once

#include "state/RecordingAutomationPreferences.h"

namespace lw {

// Keeps the automation preferences between launches. Loaded once at start-up; the coordinator
// saves them after every transition that changed them. Neither operation fails.
class RecordingAutomationPreferencesStoring {
 public:
  virtual ~RecordingAutomationPreferencesStoring() = default;

  virtual RecordingAutomationPreferences load() const = 0;
  virtual void save(const RecordingAutomationPreferences& preferences) = 0;
};

}  // namespace lw
