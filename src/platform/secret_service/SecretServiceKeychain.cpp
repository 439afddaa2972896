#include "platform/secret_service/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace lw {

namespace {

constexpr const char* kSchemaName = "com.lumenwarden.companion.KeychainItem";
constexpr const char* kContentType = "application/octet-stream";

using Code = KeychainError::Code;

template <typename T, void (*Free)(T*)>
struct GDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

void unrefValue(SecretValue* value) { secret_value_unref(value); }
void freeItemList(GList* list) { g_list_free_full(list, g_object_unref); }

using ValuePtr = std::unique_ptr<SecretValue, GDeleter<SecretValue, unrefValue>>;
using ItemList = std::unique_ptr<GList, GDeleter<GList, freeItemList>>;
using HashTablePtr = std::unique_ptr<GHashTable, GDeleter<GHashTable, g_hash_table_unref>>;

// Owns a GError; classify() turns it into our error without its message, which may quote
// attribute values.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() { return &error_; }
  bool isSet() const { return error_ != nullptr; }

  Code classify() const {
    if (error_->domain == SECRET_ERROR && error_->code == SECRET_ERROR_IS_LOCKED) {
      return Code::unavailable;
    }
    if (error_->domain == G_DBUS_ERROR) {
      switch (error_->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:  // our session vanished with a restarted daemon
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_ACCESS_DENIED:
          return Code::unavailable;
        default:
          if (error_->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED &&
              error_->code <= G_DBUS_ERROR_SPAWN_FAILED) {
            return Code::unavailable;
          }
          return Code::failure;
      }
    }
    if (error_->domain == G_IO_ERROR) {
      switch (error_->code) {
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_CANCELLED:  // the user dismissed a prompt
          return Code::unavailable;
        default:
          return Code::failure;
      }
    }
    return Code::failure;
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace

// Cancels the call under way once its time is up. One thread for the keychain's life, joined when
// it goes; calls are serialized, so one deadline is armed at a time.
class SecretServiceKeychain::CallWatchdog {
 public:
  CallWatchdog() : thread_([this] { run(); }) {}
  ~CallWatchdog() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  void arm(GCancellable* cancellable, std::chrono::steady_clock::time_point deadline) {
    {
      const std::lock_guard lock(mutex_);
      watched_ = cancellable;
      deadline_ = deadline;
      ++generation_;
    }
    changed_.notify_all();
  }
  // After this the call's cancellable is never touched again, so that it may go.
  void disarm() {
    {
      const std::lock_guard lock(mutex_);
      watched_ = nullptr;
      ++generation_;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (watched_ == nullptr) {
        changed_.wait(lock, [&] { return stopping_ || watched_ != nullptr; });
        continue;
      }
      const std::uint64_t generation = generation_;
      if (changed_.wait_until(lock, deadline_,
                              [&] { return stopping_ || generation_ != generation; })) {
        continue;
      }
      // Thread-safe: the call's own thread sees the cancellation in its loop and returns.
      g_cancellable_cancel(watched_);
      watched_ = nullptr;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  GCancellable* watched_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The cancellable of one call, cancelled by the watchdog at the call's deadline.
class SecretServiceKeychain::CallDeadline {
 public:
  CallDeadline(CallWatchdog& watchdog, std::chrono::steady_clock::time_point deadline)
      : watchdog_(watchdog), cancellable_(g_cancellable_new()) {
    watchdog_.arm(cancellable_, deadline);
  }
  ~CallDeadline() {
    watchdog_.disarm();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  CallWatchdog& watchdog_;
  GCancellable* cancellable_;
};

struct SecretServiceKeychain::Connection {
  Connection() {
    schema.name = kSchemaName;
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0].name = "service";
    schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    schema.attributes[1].name = "account";
    schema.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  }
  ~Connection() { disconnect(); }

  void disconnect() {
    if (service != nullptr) g_object_unref(std::exchange(service, nullptr));
  }

  // Throws the classified error. A connection-level failure drops the service proxy, so that
  // the next call connects afresh.
  [[noreturn]] void fail(const ErrorSlot& error) {
    Code code = error.classify();
    if (code == Code::unavailable) disconnect();
    throw KeychainError(code);
  }

  // Whatever keeps us from opening a connection means no Secret Service for us.
  SecretService* connect(GCancellable* cancellable) {
    if (service == nullptr) {
      ErrorSlot error;
      service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                         cancellable, error.out());
      if (service == nullptr) throw KeychainError(Code::unavailable);
    }
    return service;
  }

  // The items of service and account, locked ones included; unlocking is tried on the way.
  // Every operation starts here. The search changes nothing, so when a connection made earlier
  // has gone stale (the daemon restarted since) it is repeated once over a fresh one.
  ItemList search(const std::string& itemService, const std::string& account, int flags,
                  GCancellable* cancellable) {
    bool reused = service != nullptr;
    try {
      return searchOnce(itemService, account, flags, cancellable);
    } catch (const KeychainError& error) {
      // Not once the time is up: a fresh connection would only wait again.
      if (!reused || error.code() != Code::unavailable ||
          g_cancellable_is_cancelled(cancellable)) {
        throw;
      }
    }
    return searchOnce(itemService, account, flags, cancellable);
  }

  ItemList searchOnce(const std::string& itemService, const std::string& account, int flags,
                      GCancellable* cancellable) {
    HashTablePtr attributes = attributesFor(itemService, account);
    ErrorSlot error;
    GList* items = secret_service_search_sync(
        connect(cancellable), &schema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | flags), cancellable, error.out());
    if (error.isSet()) {
      g_list_free_full(items, g_object_unref);
      fail(error);
    }
    return ItemList(items);
  }

  // The table borrows the strings: they must outlive it.
  static HashTablePtr attributesFor(const std::string& itemService, const std::string& account) {
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(itemService.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    return attributes;
  }

  static SecretItem* itemAt(GList* node) { return SECRET_ITEM(node->data); }

  // An item the user left locked cannot be read or changed: that is not the same as no item.
  static void requireUnlocked(GList* items) {
    for (GList* node = items; node != nullptr; node = node->next) {
      if (secret_item_get_locked(itemAt(node))) throw KeychainError(Code::unavailable);
    }
  }

  static ValuePtr valueOf(std::span<const std::uint8_t> data) {
    return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                     static_cast<gssize>(data.size()), kContentType));
  }

  SecretSchema schema{};
  SecretService* service = nullptr;
};

SecretServiceKeychain::SecretServiceKeychain() : SecretServiceKeychain(kCallTimeLimit) {}

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds callTimeLimit)
    : callTimeLimit_(callTimeLimit),
      connection_(std::make_unique<Connection>()),
      watchdog_(std::make_unique<CallWatchdog>()) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

std::unique_lock<std::timed_mutex> SecretServiceKeychain::lockWithinLimit(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_, deadline);
  if (!lock.owns_lock()) throw KeychainError(Code::unavailable);
  return lock;
}

void SecretServiceKeychain::add(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> data) {
  requireKeychainName(service);
  requireKeychainName(account);
  std::string itemService(service), itemAccount(account);
  const auto deadline = std::chrono::steady_clock::now() + callTimeLimit_;
  const auto lock = lockWithinLimit(deadline);
  const CallDeadline call(*watchdog_, deadline);
  // The Secret Service replaces an item with the same attributes; a keychain add must not.
  if (connection_->search(itemService, itemAccount, SECRET_SEARCH_NONE, call.get())) {
    throw KeychainError(Code::duplicateItem);
  }
  HashTablePtr attributes = Connection::attributesFor(itemService, itemAccount);
  std::string label = itemService + " (" + itemAccount + ")";
  ValuePtr value = Connection::valueOf(data);
  ErrorSlot error;
  if (!secret_service_store_sync(connection_->connect(call.get()), &connection_->schema,
                                 attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 value.get(), call.get(), error.out())) {
    if (error.isSet()) connection_->fail(error);
    throw KeychainError(Code::failure);
  }
}

std::optional<crypto::SecureBytes> SecretServiceKeychain::copy(std::string_view service,
                                                               std::string_view account) {
  requireKeychainName(service);
  requireKeychainName(account);
  const auto deadline = std::chrono::steady_clock::now() + callTimeLimit_;
  const auto lock = lockWithinLimit(deadline);
  const CallDeadline call(*watchdog_, deadline);
  ItemList items = connection_->search(std::string(service), std::string(account),
                                       SECRET_SEARCH_LOAD_SECRETS, call.get());
  if (!items) return std::nullopt;
  Connection::requireUnlocked(items.get());
  ValuePtr value(secret_item_get_secret(Connection::itemAt(items.get())));
  if (!value) throw KeychainError(Code::failure);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return crypto::SecureBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
}

void SecretServiceKeychain::update(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> data) {
  requireKeychainName(service);
  requireKeychainName(account);
  const auto deadline = std::chrono::steady_clock::now() + callTimeLimit_;
  const auto lock = lockWithinLimit(deadline);
  const CallDeadline call(*watchdog_, deadline);
  ItemList items = connection_->search(std::string(service), std::string(account),
                                       SECRET_SEARCH_NONE, call.get());
  if (!items) throw KeychainError(Code::itemNotFound);
  Connection::requireUnlocked(items.get());
  ValuePtr value = Connection::valueOf(data);
  ErrorSlot error;
  if (!secret_item_set_secret_sync(Connection::itemAt(items.get()), value.get(), call.get(),
                                   error.out())) {
    if (error.isSet()) connection_->fail(error);
    throw KeychainError(Code::failure);
  }
}

bool SecretServiceKeychain::deleteItem(std::string_view service, std::string_view account) {
  requireKeychainName(service);
  requireKeychainName(account);
  const auto deadline = std::chrono::steady_clock::now() + callTimeLimit_;
  const auto lock = lockWithinLimit(deadline);
  const CallDeadline call(*watchdog_, deadline);
  ItemList items = connection_->search(std::string(service), std::string(account),
                                       SECRET_SEARCH_ALL, call.get());
  if (!items) return false;
  Connection::requireUnlocked(items.get());
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    ErrorSlot error;
    if (!secret_item_delete_sync(Connection::itemAt(node), call.get(), error.out())) {
      if (error.isSet()) connection_->fail(error);
      throw KeychainError(Code::failure);
    }
  }
  return true;
}

}  // namespace lw
