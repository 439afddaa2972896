#include "platform/secret_service/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Check.h"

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
void unrefCancellable(GCancellable* cancellable) { g_object_unref(cancellable); }
void freeItemList(GList* list) { g_list_free_full(list, g_object_unref); }

using ValuePtr = std::unique_ptr<SecretValue, GDeleter<SecretValue, unrefValue>>;
using ItemList = std::unique_ptr<GList, GDeleter<GList, freeItemList>>;
using HashTablePtr = std::unique_ptr<GHashTable, GDeleter<GHashTable, g_hash_table_unref>>;
using CancellablePtr = std::unique_ptr<GCancellable, GDeleter<GCancellable, unrefCancellable>>;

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


ValuePtr valueOf(std::span<const std::uint8_t> data) {
  return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                   static_cast<gssize>(data.size()), kContentType));
}

SecretItem* itemAt(GList* node) { return SECRET_ITEM(node->data); }

// An item the user left locked cannot be read or changed: that is not the same as no item.
bool anyLocked(GList* items) {
  for (GList* node = items; node != nullptr; node = node->next) {
    if (secret_item_get_locked(itemAt(node))) return true;
  }
  return false;
}

}  // namespace

// One call of the keychain: asked by its caller's thread, made on the keychain's thread, answered
// once — by its last step, or by its deadline.
struct SecretServiceKeychain::Operation {
  enum class Kind { add, copy, update, remove };

  Operation(Kind operationKind, std::string_view itemService, std::string_view itemAccount,
            std::chrono::steady_clock::time_point callDeadline)
      : kind(operationKind), service(itemService), account(itemAccount), deadline(callDeadline) {}

  const Kind kind;
  const std::string service;
  const std::string account;
  crypto::SecureBytes data;  // what add and update store
  const std::chrono::steady_clock::time_point deadline;

  // The keychain thread's own: the call's steps.
  CancellablePtr cancellable{g_cancellable_new()};
  HashTablePtr attributes;  // borrows service and account
  ItemList items;
  GList* nextToDelete = nullptr;
  bool overReusedConnection = false;
  bool searchedAgain = false;
  GSource* deadlineSource = nullptr;

  // The answer, for the caller.
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::optional<Code> error;
  std::optional<crypto::SecureBytes> bytes;
  bool found = false;
};

// The keychain's thread and its main context. Every libsecret call starts here, so that its
// completion comes back here; nothing here ever blocks, so a call that never completes holds up
// nothing but itself.
class SecretServiceKeychain::Engine {
 public:
  Engine() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    schema_.name = kSchemaName;
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0].name = "service";
    schema_.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    schema_.attributes[1].name = "account";
    schema_.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      // What libsecret left ready (completions of cancelled calls among it) runs now: a source
      // destroyed with the context would not free what it carries.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }

  // Calls left behind are never completed: their callbacks come to this context, which nobody
  // runs any more.
  ~Engine() {
    post([this] {
      for (const auto& operation : live_) g_cancellable_cancel(operation->cancellable.get());
      // The session is closed from here, so that its answer comes back to this context.
      disconnect();
      g_main_loop_quit(loop_);
    });
    thread_.join();
    for (const auto& operation : live_) detachDeadline(*operation);
    live_.clear();
    queue_.clear();
    current_.reset();
    disconnect();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // From any thread.
  void submit(std::shared_ptr<Operation> operation) {
    post([this, operation = std::move(operation)]() mutable { enqueue(std::move(operation)); });
  }

 private:
  void post(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The steps below run on the keychain's thread only.

  void enqueue(std::shared_ptr<Operation> operation) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(operation->deadline - now, std::chrono::steady_clock::duration::zero()));
    operation->deadlineSource = g_timeout_source_new(static_cast<guint>(left.count()));
    struct Expiry {
      Engine* engine;
      Operation* operation;
    };
    g_source_set_callback(
        operation->deadlineSource,
        [](gpointer data) -> gboolean {
          const auto* expiry = static_cast<Expiry*>(data);
          expiry->engine->expire(expiry->operation);
          return G_SOURCE_REMOVE;
        },
        new Expiry{this, operation.get()}, [](gpointer data) { delete static_cast<Expiry*>(data); });
    g_source_attach(operation->deadlineSource, context_);
    live_.insert(operation);
    queue_.push_back(std::move(operation));
    startNext();
  }

  void startNext() {
    while (!current_ && !queue_.empty()) {
      current_ = std::move(queue_.front());
      queue_.pop_front();
      begin(*current_);
    }
  }

  // Whether the step's call is still the one under way: one left behind finishes nothing.
  bool isCurrent(const Operation* operation) const { return current_.get() == operation; }
  // For a step that came back: whether its call goes on. One left behind is forgotten now that
  // its last step is back (it was kept so that no later call could take its address meanwhile).
  bool resumes(const Operation* operation) {
    if (isCurrent(operation)) return true;
    abandoned_.erase(std::remove_if(abandoned_.begin(), abandoned_.end(),
                                    [&](const auto& left) { return left.get() == operation; }),
                     abandoned_.end());
    return false;
  }

  std::shared_ptr<Operation> find(const Operation* operation) const {
    const auto found = std::find_if(live_.begin(), live_.end(), [&](const auto& live) { return live.get() == operation; });
    return found == live_.end() ? nullptr : *found;
  }

  void detachDeadline(Operation& operation) {
    if (operation.deadlineSource == nullptr) return;
    g_source_destroy(operation.deadlineSource);
    g_source_unref(std::exchange(operation.deadlineSource, nullptr));
  }

  void answer(Operation& operation) {
    {
      const std::lock_guard lock(operation.mutex);
      operation.done = true;
    }
    operation.answered.notify_all();
  }

  // The call's last step: answers it, and the next call goes ahead.
  void finish(Operation* operation, std::optional<Code> error = std::nullopt) {
    std::shared_ptr<Operation> kept = find(operation);
    if (!kept || !isCurrent(operation)) return;
    current_.reset();
    detachDeadline(*kept);
    live_.erase(kept);
    if (error) {
      // A connection that failed is dropped, so that the next call connects afresh.
      if (*error == Code::unavailable) disconnect();
      const std::lock_guard lock(kept->mutex);
      kept->error = error;
    }
    answer(*kept);
    startNext();
  }

  void fail(Operation* operation, const ErrorSlot& error) { finish(operation, error.classify()); }

  // Its time is up: a call not begun goes; the one under way is cancelled (a prompt with it)
  // and left behind, whatever the provider does with that, and its connection with it.
  void expire(Operation* operation) {
    std::shared_ptr<Operation> kept = find(operation);
    if (!kept) return;
    detachDeadline(*kept);
    if (isCurrent(operation)) {
      g_cancellable_cancel(kept->cancellable.get());
      current_.reset();
      disconnect();
      // A call left behind stays known until its step under way comes back, if ever.
      abandoned_.push_back(kept);
    } else {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), kept), queue_.end());
    }
    {
      const std::lock_guard lock(kept->mutex);
      kept->error = Code::unavailable;
    }
    answer(*kept);
    live_.erase(kept);
    startNext();
  }

  void disconnect() {
    if (service_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(service_, this);
    g_object_unref(std::exchange(service_, nullptr));
  }

  // Another daemon took the name (a restart): our session was the old one's.
  static void onOwnerChanged(GObject*, GParamSpec*, gpointer data) { static_cast<Engine*>(data)->ownerChanged_ = true; }

  // Every call starts by finding its items, locked ones included; unlocking is tried on the way.
  void begin(Operation& operation) {
    operation.attributes.reset(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(operation.attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(operation.service.c_str()));
    g_hash_table_insert(operation.attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(operation.account.c_str()));
    if (ownerChanged_) disconnect();
    operation.overReusedConnection = service_ != nullptr;
    connectThenSearch(operation);
  }

  void connectThenSearch(Operation& operation) {
    if (service_ != nullptr) {
      search(operation);
      return;
    }
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, operation.cancellable.get(),
                        &Engine::onOpened, step(operation));
  }

  // What a libsecret callback is handed: the engine and the call, found again by address.
  struct StepData {
    Engine* engine;
    Operation* operation;
  };
  gpointer step(Operation& operation) { return new StepData{this, &operation}; }
  static std::pair<Engine*, Operation*> take(gpointer data) {
    const StepData step = *static_cast<StepData*>(data);
    delete static_cast<StepData*>(data);
    return {step.engine, step.operation};
  }

  static void onOpened(GObject*, GAsyncResult* result, gpointer data) {
    auto [engine, operation] = take(data);
    ErrorSlot error;
    SecretService* opened = secret_service_open_finish(result, error.out());
    if (!engine->resumes(operation)) {
      if (opened != nullptr) g_object_unref(opened);
      return;
    }
    // Whatever keeps us from opening a connection means no Secret Service for us.
    if (opened == nullptr) {
      engine->finish(operation, Code::unavailable);
      return;
    }
    engine->service_ = opened;
    engine->ownerChanged_ = false;
    g_signal_connect(opened, "notify::g-name-owner", G_CALLBACK(&Engine::onOwnerChanged), engine);
    engine->search(*operation);
  }

  // Repeats the call from its search over a fresh connection, once, when the one it began over
  // proved stale; not once the time is up.
  bool searchAgainOverAFreshConnection(Operation& operation) {
    if (!operation.overReusedConnection || operation.searchedAgain ||
        g_cancellable_is_cancelled(operation.cancellable.get())) {
      return false;
    }
    operation.searchedAgain = true;
    operation.items.reset();
    disconnect();
    connectThenSearch(operation);
    return true;
  }

  void search(Operation& operation) {
    int flags = SECRET_SEARCH_UNLOCK;
    if (operation.kind == Operation::Kind::copy) flags |= SECRET_SEARCH_LOAD_SECRETS;
    if (operation.kind == Operation::Kind::remove) flags |= SECRET_SEARCH_ALL;
    secret_service_search(service_, &schema_, operation.attributes.get(), static_cast<SecretSearchFlags>(flags),
                          operation.cancellable.get(), &Engine::onSearched, step(operation));
  }

  static void onSearched(GObject* source, GAsyncResult* result, gpointer data) {
    auto [engine, operation] = take(data);
    ErrorSlot error;
    ItemList items(secret_service_search_finish(SECRET_SERVICE(source), result, error.out()));
    if (!engine->resumes(operation)) return;
    if (error.isSet()) {
      // The search changes nothing, so when a connection made earlier has gone stale (the daemon
      // restarted since) it is repeated over a fresh one.
      if (error.classify() == Code::unavailable && engine->searchAgainOverAFreshConnection(*operation)) return;
      engine->fail(operation, error);
      return;
    }
    operation->items = std::move(items);
    engine->afterSearch(*operation);
  }

  void afterSearch(Operation& operation) {
    GList* items = operation.items.get();
    switch (operation.kind) {
      case Operation::Kind::copy: {
        if (items == nullptr) return finish(&operation);
        if (anyLocked(items)) return finish(&operation, Code::unavailable);
        ValuePtr value(secret_item_get_secret(itemAt(items)));
        // A secret that did not load over an older connection: its session may have gone with
        // a restarted daemon.
        if (!value && searchAgainOverAFreshConnection(operation)) return;
        if (!value) return finish(&operation, Code::failure);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        {
          const std::lock_guard lock(operation.mutex);
          operation.found = true;
          operation.bytes = crypto::SecureBytes(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
        }
        return finish(&operation);
      }
      case Operation::Kind::add: {
        // The Secret Service replaces an item with the same attributes; a keychain add must not.
        if (items != nullptr) return finish(&operation, Code::duplicateItem);
        const std::string label = operation.service + " (" + operation.account + ")";
        ValuePtr value = valueOf(operation.data.span());
        secret_service_store(service_, &schema_, operation.attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                             value.get(), operation.cancellable.get(),
                             &Engine::onWritten<SecretService, secret_service_store_finish>, step(operation));
        return;
      }
      case Operation::Kind::update: {
        if (items == nullptr) return finish(&operation, Code::itemNotFound);
        if (anyLocked(items)) return finish(&operation, Code::unavailable);
        ValuePtr value = valueOf(operation.data.span());
        secret_item_set_secret(itemAt(items), value.get(), operation.cancellable.get(),
                               &Engine::onWritten<SecretItem, secret_item_set_secret_finish>, step(operation));
        return;
      }
      case Operation::Kind::remove: {
        if (items == nullptr) return finish(&operation);
        if (anyLocked(items)) return finish(&operation, Code::unavailable);
        {
          const std::lock_guard lock(operation.mutex);
          operation.found = true;
        }
        operation.nextToDelete = items;
        return deleteNext(operation);
      }
    }
    LW_UNREACHABLE("every kind is listed");
  }

  // A stored item or a changed secret came back: the call ends with its outcome.
  template <class Source, gboolean (*Finish)(Source*, GAsyncResult*, GError**)>
  static void onWritten(GObject* source, GAsyncResult* result, gpointer data) {
    auto [engine, operation] = take(data);
    ErrorSlot error;
    const bool written = Finish(reinterpret_cast<Source*>(source), result, error.out());
    if (!engine->resumes(operation)) return;
    if (written) return engine->finish(operation);
    if (error.isSet()) return engine->fail(operation, error);
    engine->finish(operation, Code::failure);
  }

  void deleteNext(Operation& operation) {
    if (operation.nextToDelete == nullptr) return finish(&operation);
    SecretItem* item = itemAt(operation.nextToDelete);
    operation.nextToDelete = operation.nextToDelete->next;
    secret_item_delete(item, operation.cancellable.get(), &Engine::onDeleted, step(operation));
  }

  static void onDeleted(GObject* source, GAsyncResult* result, gpointer data) {
    auto [engine, operation] = take(data);
    ErrorSlot error;
    const bool deleted = secret_item_delete_finish(SECRET_ITEM(source), result, error.out());
    if (!engine->resumes(operation)) return;
    if (deleted) return engine->deleteNext(*operation);
    if (error.isSet()) return engine->fail(operation, error);
    engine->finish(operation, Code::failure);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  SecretSchema schema_{};
  SecretService* service_ = nullptr;
  bool ownerChanged_ = false;
  std::set<std::shared_ptr<Operation>> live_;
  std::vector<std::shared_ptr<Operation>> abandoned_;
  std::deque<std::shared_ptr<Operation>> queue_;
  std::shared_ptr<Operation> current_;
  std::thread thread_;
};

SecretServiceKeychain::SecretServiceKeychain() : SecretServiceKeychain(kCallTimeLimit) {}

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds callTimeLimit)
    : callTimeLimit_(callTimeLimit), engine_(std::make_unique<Engine>()) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

void SecretServiceKeychain::perform(const std::shared_ptr<Operation>& operation) {
  engine_->submit(operation);
  std::unique_lock lock(operation->mutex);
  // The keychain's thread answers by the deadline too; this wait holds the caller to it even so.
  if (!operation->answered.wait_until(lock, operation->deadline, [&] { return operation->done; })) {
    throw KeychainError(Code::unavailable);
  }
  if (operation->error) throw KeychainError(*operation->error);
}

void SecretServiceKeychain::add(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> data) {
  requireKeychainName(service);
  requireKeychainName(account);
  auto operation = std::make_shared<Operation>(Operation::Kind::add, service, account,
                                               std::chrono::steady_clock::now() + callTimeLimit_);
  operation->data = crypto::SecureBytes(data);
  perform(operation);
}

std::optional<crypto::SecureBytes> SecretServiceKeychain::copy(std::string_view service,
                                                               std::string_view account) {
  requireKeychainName(service);
  requireKeychainName(account);
  auto operation = std::make_shared<Operation>(Operation::Kind::copy, service, account,
                                               std::chrono::steady_clock::now() + callTimeLimit_);
  perform(operation);
  const std::lock_guard lock(operation->mutex);
  if (!operation->found) return std::nullopt;
  return std::move(operation->bytes);
}

void SecretServiceKeychain::update(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> data) {
  requireKeychainName(service);
  requireKeychainName(account);
  auto operation = std::make_shared<Operation>(Operation::Kind::update, service, account,
                                               std::chrono::steady_clock::now() + callTimeLimit_);
  operation->data = crypto::SecureBytes(data);
  perform(operation);
}

bool SecretServiceKeychain::deleteItem(std::string_view service, std::string_view account) {
  requireKeychainName(service);
  requireKeychainName(account);
  auto operation = std::make_shared<Operation>(Operation::Kind::remove, service, account,
                                               std::chrono::steady_clock::now() + callTimeLimit_);
  perform(operation);
  const std::lock_guard lock(operation->mutex);
  return operation->found;
}

}  // namespace lw
