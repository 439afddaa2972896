#include "app/shell/LoggingKeychain.h"

#include <cstdio>
#include <string>
#include <utility>

namespace lw {

namespace {

// "25.0 s": the time limit shows as such.
std::string seconds(std::chrono::steady_clock::duration taken) {
  const double value = std::chrono::duration<double>(taken).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", value);
  return text;
}

}  // namespace

LoggingKeychain::LoggingKeychain(std::shared_ptr<Keychain> inner, std::shared_ptr<LogSink> log, SteadyNow now)
    : inner_(std::move(inner)), log_(std::move(log), std::string(kKeychainLogCategory)), now_(std::move(now)) {}

template <class Call>
auto LoggingKeychain::logged(std::string_view action, std::string_view service, Call call) {
  const auto started = now_();
  try {
    return call();
  } catch (const KeychainError& error) {
    // An update of an item not stored yet, or an add of one stored already, is an answer of the
    // normal road: the caller goes on with the other call.
    if (error.code() == KeychainError::Code::itemNotFound || error.code() == KeychainError::Code::duplicateItem) {
      log_.debug("Keychain %{public}s of %{public}s: %{public}s", PublicString(action), PublicString(service),
                 PublicString(toString(error.code())));
      throw;
    }
    log_.notice("Keychain %{public}s of %{public}s failed after %{public}s: %{public}s", PublicString(action),
                PublicString(service), PublicString(seconds(now_() - started)),
                PublicString(toString(error.code())));
    throw;
  }
}

void LoggingKeychain::add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  logged("add", service, [&] { inner_->add(service, account, data); });
}

std::optional<crypto::SecureBytes> LoggingKeychain::copy(std::string_view service, std::string_view account) {
  std::optional<crypto::SecureBytes> item = logged("read", service, [&] { return inner_->copy(service, account); });
  if (!item) log_.debug("Keychain read of %{public}s: no such item", PublicString(service));
  return item;
}

void LoggingKeychain::update(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  logged("update", service, [&] { inner_->update(service, account, data); });
}

bool LoggingKeychain::deleteItem(std::string_view service, std::string_view account) {
  return logged("delete", service, [&] { return inner_->deleteItem(service, account); });
}

std::uint64_t LoggingKeychain::addAvailabilityObserver(AvailabilityObserver observer) {
  return inner_->addAvailabilityObserver(std::move(observer));
}

void LoggingKeychain::removeAvailabilityObserver(std::uint64_t token) { inner_->removeAvailabilityObserver(token); }

void LoggingKeychain::abandonWaits() { inner_->abandonWaits(); }

void LoggingKeychain::permitUnlockPrompt() { inner_->permitUnlockPrompt(); }

}  // namespace lw
