#pragma once

#include <memory>

#include "core/UserDefaults.h"
#include "state/RecordingAutomationPreferencesStoring.h"

namespace lw {

// The automation preferences in the user defaults, one key per field.
class UserDefaultsRecordingAutomationPreferencesStore final
    : public RecordingAutomationPreferencesStoring {
 public:
  explicit UserDefaultsRecordingAutomationPreferencesStore(std::shared_ptr<UserDefaults> defaults);

  // A Boolean key that is absent or holds another type reads as true. The stop delay reads as
  // sixty seconds when absent, as the stored delay when it is one of the seven, and as five
  // minutes otherwise.
  RecordingAutomationPreferences load() const override;
  // Writes all seven keys as one change.
  void save(const RecordingAutomationPreferences& preferences) override;

 private:
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace lw
