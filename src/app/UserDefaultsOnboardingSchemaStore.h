#pragma once

#include <memory>

#include "core/UserDefaults.h"
#include "state/OnboardingSchemaStoring.h"

namespace lw {

// The onboarding flags in the user defaults: the schema version (complete when it is the
// integer 1) and the deferred notification decision (false when absent or not a Boolean).
class UserDefaultsOnboardingSchemaStore final : public OnboardingSchemaStoring {
 public:
  explicit UserDefaultsOnboardingSchemaStore(std::shared_ptr<UserDefaults> defaults);

  bool isOnboardingComplete() const override;
  void markOnboardingComplete() override;
  bool notificationAuthorizationDeferred() const override;
  void setNotificationAuthorizationDeferred(bool deferred) override;

 private:
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace lw
