#pragma once

// What the tests of the keychain stores, the refresh and the broker share: a keychain whose
// operations can be made to fail, a pairing client whose refresh requests wait for the test's
// answer, and a way to start coroutines on the test's io_context and look at their outcome.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "connection/ConnectionKeychain.h"
#include "connection/CredentialStore.h"
#include "connection/DesktopCompanionAPI.h"
#include "connection/DesktopCompanionClientError.h"
#include "core/Json.h"
#include "core/async/AnyCompletion.h"
#include "records/DeploymentURL.h"
#include "support/InMemoryKeychain.h"
#include "support/async/RunReady.h"

namespace lw::test {

enum class KeychainOperation { add, copy, update, deleteItem };

// The in-memory keychain, with faults on request: each scripted fault answers the next call of
// its operation for that service. Counts the calls that change an item.
class ScriptedKeychain final : public Keychain {
 public:
  void add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override {
    ++writes;
    fault(KeychainOperation::add, service);
    items.add(service, account, data);
  }
  std::optional<crypto::SecureBytes> copy(std::string_view service, std::string_view account) override {
    if (onCopy) onCopy();
    fault(KeychainOperation::copy, service);
    if (auto found = copyAnswers.find(std::string(service)); found != copyAnswers.end() && !found->second.empty()) {
      auto answer = std::move(found->second.front());
      found->second.pop_front();
      return answer;
    }
    return items.copy(service, account);
  }
  void update(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override {
    ++writes;
    fault(KeychainOperation::update, service);
    items.update(service, account, data);
  }
  bool deleteItem(std::string_view service, std::string_view account) override {
    ++writes;
    fault(KeychainOperation::deleteItem, service);
    return items.deleteItem(service, account);
  }

  std::uint64_t addAvailabilityObserver(AvailabilityObserver observer) override {
    return items.addAvailabilityObserver(std::move(observer));
  }
  void removeAvailabilityObserver(std::uint64_t token) override { items.removeAvailabilityObserver(token); }
  std::uint64_t addUnlockWaitObserver(UnlockWaitObserver observer) override {
    return items.addUnlockWaitObserver(std::move(observer));
  }
  void removeUnlockWaitObserver(std::uint64_t token) override { items.removeUnlockWaitObserver(token); }

  void failNext(KeychainOperation operation, std::string_view service, KeychainError::Code code) {
    faults[{operation, std::string(service)}].push_back(code);
  }
  // The next copy of that service answers this instead of the stored item.
  void answerNextCopy(std::string_view service, std::optional<crypto::SecureBytes> answer) {
    copyAnswers[std::string(service)].push_back(std::move(answer));
  }

  void put(std::string_view service, std::string_view account, std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    (void)items.deleteItem(service, account);
    items.add(service, account, std::span(data, bytes.size()));
  }
  std::optional<std::string> text(std::string_view service, std::string_view account) {
    const auto item = items.copy(service, account);
    if (!item) return std::nullopt;
    return std::string(item->span().begin(), item->span().end());
  }

  InMemoryKeychain items;
  int writes = 0;
  // Called at the start of each copy, as a keyring that asks its user first would be.
  std::function<void()> onCopy;

 private:
  void fault(KeychainOperation operation, std::string_view service) {
    auto found = faults.find({operation, std::string(service)});
    if (found == faults.end() || found->second.empty()) return;
    const KeychainError::Code code = found->second.front();
    found->second.pop_front();
    throw KeychainError(code);
  }

  std::map<std::pair<KeychainOperation, std::string>, std::deque<KeychainError::Code>> faults;
  std::map<std::string, std::deque<std::optional<crypto::SecureBytes>>> copyAnswers;
};

// A protocol-2 credential of device_0001 of deployment_0001 at https://lumen.example.com/.
inline StoredCredential pairedCredential(std::string refreshToken = "refresh-0001") {
  StoredCredential stored;
  stored.protocolVersion = 2;
  stored.deploymentURL = "https://lumen.example.com/";
  stored.refreshToken = std::move(refreshToken);
  stored.deviceID = "device_0001";
  stored.deploymentID = DeploymentID{"deployment_0001"};
  return stored;
}

// The credential as the keychain holds it now, read directly.
inline std::optional<StoredCredential> storedCredential(ScriptedKeychain& keychain) {
  const auto text = keychain.text(kCredentialService, kCredentialAccount);
  if (!text) return std::nullopt;
  return StoredCredential::fromJson(json::parseStrict(*text));
}

inline void storeCredential(ScriptedKeychain& keychain, const StoredCredential& credential) {
  keychain.put(kCredentialService, kCredentialAccount, json::canonical(credential.toJson()));
}

// A coroutine started on the test's context; its outcome is read once it has ended. Results go
// through an optional, since Asio needs a default-constructible one.
template <class T>
class Started {
 public:
  Started(asio::io_context& context, asio::awaitable<T> call)
      : result_(asio::co_spawn(context, wrapped(std::move(call)), asio::use_future)) {}

  bool done() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  T get() {
    if constexpr (std::is_void_v<T>) {
      result_.get();
    } else {
      return std::move(*result_.get());
    }
  }
  // "ok", "cancelled", a desktop connection error ("revoked") or "other".
  std::string outcome() {
    try {
      result_.get();
      return "ok";
    } catch (const DesktopCompanionClientError& error) {
      return std::string(toString(error.code()));
    } catch (const asio::system_error& error) {
      return error.code() == asio::error::operation_aborted ? "cancelled" : "system_error";
    } catch (...) {
      return "other";
    }
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;

  static asio::awaitable<Stored> wrapped(asio::awaitable<T> call) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(call);
    } else {
      co_return co_await std::move(call);
    }
  }

  std::future<Stored> result_;
};

template <class T>
asio::awaitable<void> voidOf(asio::awaitable<T> call) {
  (void)co_await std::move(call);
}

template <class T>
Started<T> start(asio::io_context& context, asio::awaitable<T> call) {
  return Started<T>(context, std::move(call));
}

// Runs the call until nothing is ready any more and returns its outcome text; the call must have
// ended by then.
template <class T>
std::string outcomeOf(asio::io_context& context, asio::awaitable<T> call) {
  Started<T> started(context, std::move(call));
  runReady(context);
  if (!started.done()) return "still running";
  return started.outcome();
}

template <class T>
T runToEnd(asio::io_context& context, asio::awaitable<T> call) {
  Started<T> started(context, std::move(call));
  runReady(context);
  if (!started.done()) throw std::logic_error("the call is still running");
  return started.get();
}

// A pairing client whose refresh requests wait until the test answers them. Each request
// records what it was sent and the credential the keychain held when it left.
class FakeRefreshAPI final : public DesktopCompanionAPI {
 public:
  struct Request {
    std::string deployment;
    StoredCredential credential;
    std::string idempotencyKey;
    std::optional<StoredCredential> storedWhenSent;
  };
  using Answer = std::function<TokenPair()>;

  explicit FakeRefreshAPI(std::shared_ptr<ScriptedKeychain> keychain) : keychain_(std::move(keychain)) {}

  asio::awaitable<TokenPair> refresh(DeploymentURL deployment, StoredCredential credential,
                                     std::string idempotencyKey) override {
    requests.push_back(Request{deployment.value(), credential, idempotencyKey, storedCredential(*keychain_)});
    Answer answer = co_await waitForAnswer();
    co_return answer();
  }

  // Answers the oldest waiting request.
  void answer(Answer answer) {
    const std::shared_ptr<Waiter> next = waiting_.front();
    waiting_.pop_front();
    next->done = true;
    next->completion.complete(nullptr, std::move(answer));
  }
  void answer(const TokenPair& pair) {
    answer([pair] { return pair; });
  }
  void fail(DesktopCompanionClientError::Code code) {
    answer([code]() -> TokenPair { throw DesktopCompanionClientError(code); });
  }
  std::size_t waitingCount() const { return waiting_.size(); }
  // Whether the waiting requests honour their caller's cancellation, as the real client does.
  bool cancellable = true;

  std::vector<Request> requests;

  asio::awaitable<Discovery> discover(DeploymentURL) override { throw std::logic_error("not used"); }
  asio::awaitable<PairingSession> createPairingSession(DeploymentURL, PairingSessionRequest, std::string) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<TokenPair> exchangeAuthorizationCode(DeploymentURL, std::string, std::string, std::string) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<void> revokeDeviceSession(DeploymentURL, std::string, std::string) override {
    throw std::logic_error("not used");
  }

 private:
  struct Waiter {
    AnyCompletion<std::exception_ptr, Answer> completion;
    bool done = false;
  };

  struct Initiate {
    template <class Handler>
    void operator()(Handler handler) const {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_shared<Waiter>();
      waiter->completion = AnyCompletion<std::exception_ptr, Answer>(std::move(handler));
      api->waiting_.push_back(waiter);
      if (api->cancellable && slot.is_connected()) {
        slot.assign([api = api, waiter](asio::cancellation_type) {
          if (waiter->done) return;
          waiter->done = true;
          std::erase(api->waiting_, waiter);
          waiter->completion.complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                                      Answer{});
        });
      }
    }
    FakeRefreshAPI* api;
  };

  asio::awaitable<Answer> waitForAnswer() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Answer)>(
        Initiate{this}, asio::use_awaitable);
  }

  std::shared_ptr<ScriptedKeychain> keychain_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace lw::test
