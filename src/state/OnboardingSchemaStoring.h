#pragma once

namespace lw {

// The onboarding flags that outlive the process. Read at start-up; the coordinator writes them
// after the transitions that changed them. No operation fails.
class OnboardingSchemaStoring {
 public:
  virtual ~OnboardingSchemaStoring() = default;

  // The first-run setup of the current schema has been completed.
  virtual bool isOnboardingComplete() const = 0;
  virtual void markOnboardingComplete() = 0;
  // The user chose to decide on notifications later.
  virtual bool notificationAuthorizationDeferred() const = 0;
  virtual void setNotificationAuthorizationDeferred(bool deferred) = 0;
};

}  // namespace lw
