#include "app/UserDefaultsOnboardingSchemaStore.h"

#include <cstdint>
#include <utility>

#include "state/UserDefaultsKeys.h"

namespace lw {
namespace {

constexpr std::int64_t kCurrentOnboardingSchemaVersion = 1;

}  // namespace

UserDefaultsOnboardingSchemaStore::UserDefaultsOnboardingSchemaStore(
    std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

bool UserDefaultsOnboardingSchemaStore::isOnboardingComplete() const {
  return defaults_->integer(defaults_key::kOnboardingSchemaVersion).value() ==
         kCurrentOnboardingSchemaVersion;
}

void UserDefaultsOnboardingSchemaStore::markOnboardingComplete() {
  defaults_->setInteger(defaults_key::kOnboardingSchemaVersion, kCurrentOnboardingSchemaVersion);
}

bool UserDefaultsOnboardingSchemaStore::notificationAuthorizationDeferred() const {
  return defaults_->boolean(defaults_key::kNotificationAuthorizationDeferred).valueOr(false);
}

void UserDefaultsOnboardingSchemaStore::setNotificationAuthorizationDeferred(bool deferred) {
  defaults_->setBool(defaults_key::kNotificationAuthorizationDeferred, deferred);
}

}  // namespace lw
