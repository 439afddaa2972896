#include "platform/secret_service/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  bool isUnknownObject() const { return error_->domain == G_DBUS_ERROR && error_->code == G_DBUS_ERROR_UNKNOWN_OBJECT; }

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

// An item the user left locked cannot be read or changed: that is not the same as no item. The
// paths of those that are, for unlocking.
std::vector<std::string> lockedPaths(GList* items) {
  std::vector<std::string> paths;
  for (GList* node = items; node != nullptr; node = node->next) {
    if (secret_item_get_locked(itemAt(node))) paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(itemAt(node))));
  }
  return paths;
}

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNoPrompt = "/";
// A call that keeps meeting a locked keyring after as many unlockings gives up: unavailable.
constexpr int kMaximumUnlockRounds = 3;
// What a call under way may still take once the process is quitting.
constexpr std::chrono::seconds kQuitGrace{2};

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
  int unlockRounds = 0;
  // After an empty search: the provider's collections, the one asked about next, the locked ones.
  std::vector<std::string> collections;
  std::size_t nextCollection = 0;
  std::vector<std::string> lockedCollections;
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
  // runs any more. A prompt still up stays up: the user may still answer it.
  ~Engine() {
    post([this] {
      stopping_ = true;
      forgetPrompt();
      unwatch();
      for (const auto& operation : live_) g_cancellable_cancel(operation->cancellable.get());
      // The session is closed from here, so that its answer comes back to this context.
      disconnect();
      g_main_loop_quit(loop_);
    });
    thread_.join();
    for (const auto& operation : live_) detachDeadline(*operation);
    live_.clear();
    queue_.clear();
    parked_.clear();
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

  // From any thread.
  void permitUnlockPrompt() {
    post([this] {
      declined_ = false;
      noteUserWait();
    });
  }
  bool waitsForUser() const { return waitsForUser_.load(); }

  std::uint64_t addObserver(AvailabilityObserver observer) {
    const std::lock_guard lock(observersMutex_);
    const std::uint64_t token = nextObserverToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
  }

  void removeObserver(std::uint64_t token) {
    const std::lock_guard lock(observersMutex_);
    observers_.erase(token);
  }

  // From any thread. The calls waiting on the prompt are answered unavailable now, and so is every
  // later one that meets the locked keyring; the rest get a moment to end (a token just refreshed
  // is still written to a keyring that answers) instead of their whole limit. The prompt, if up,
  // stays up: the user may still answer it.
  void abandonWaits() {
    post([this] {
      abandoning_ = true;
      quitDeadline_ = std::chrono::steady_clock::now() + kQuitGrace;
      for (const auto& operation : std::exchange(parked_, {})) answer(operation, Code::unavailable);
      for (const auto& operation : live_) {
        detachDeadline(*operation);
        armDeadline(*operation);
      }
    });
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
    armDeadline(*operation);
    live_.insert(operation);
    queue_.push_back(std::move(operation));
    startNext();
  }

  void armDeadline(Operation& operation) {
    auto deadline = operation.deadline;
    if (abandoning_) deadline = std::min(deadline, quitDeadline_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    operation.deadlineSource = g_timeout_source_new(static_cast<guint>(left.count()));
    struct Expiry {
      Engine* engine;
      Operation* operation;
    };
    g_source_set_callback(
        operation.deadlineSource,
        [](gpointer data) -> gboolean {
          const auto* expiry = static_cast<Expiry*>(data);
          expiry->engine->expire(expiry->operation);
          return G_SOURCE_REMOVE;
        },
        new Expiry{this, &operation}, [](gpointer data) { delete static_cast<Expiry*>(data); });
    g_source_attach(operation.deadlineSource, context_);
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
    if (!stopping_ && isCurrent(operation)) return true;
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

  // Answers a call that is no longer queued, under way or waiting: it is forgotten here.
  void answer(const std::shared_ptr<Operation>& operation, std::optional<Code> error) {
    detachDeadline(*operation);
    live_.erase(operation);
    {
      const std::lock_guard lock(operation->mutex);
      operation->done = true;
      if (error) operation->error = error;
    }
    operation->answered.notify_all();
  }

  // The call's last step: answers it, and the next call goes ahead.
  void finish(Operation* operation, std::optional<Code> error = std::nullopt) {
    std::shared_ptr<Operation> kept = find(operation);
    if (!kept || !isCurrent(operation)) return;
    current_.reset();
    // A connection that failed is dropped, so that the next call connects afresh.
    if (error == Code::unavailable) disconnect();
    answer(kept, error);
    startNext();
  }

  void fail(Operation* operation, const ErrorSlot& error) { finish(operation, error.classify()); }

  // Its time is up: a call not begun, or waiting for the keyring's unlocking, goes; the one under
  // way is cancelled and left behind, whatever the provider does with that, and its connection
  // with it. An unlock prompt stays up.
  void expire(Operation* operation) {
    std::shared_ptr<Operation> kept = find(operation);
    if (!kept) return;
    if (isCurrent(operation)) {
      g_cancellable_cancel(kept->cancellable.get());
      current_.reset();
      disconnect();
      // A call left behind stays known until its step under way comes back, if ever.
      abandoned_.push_back(kept);
    } else {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), kept), queue_.end());
      parked_.erase(std::remove(parked_.begin(), parked_.end(), kept), parked_.end());
    }
    answer(kept, Code::unavailable);
    startNext();
  }

  void disconnect() {
    if (service_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(service_, this);
    g_object_unref(std::exchange(service_, nullptr));
  }

  // Another daemon took the name (a restart): our session was the old one's.
  static void onOwnerChanged(GObject*, GParamSpec*, gpointer data) { static_cast<Engine*>(data)->ownerChanged_ = true; }

  // Every call starts by finding its items, locked ones included; they are unlocked on the way.
  void begin(Operation& operation) {
    operation.attributes.reset(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(operation.attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(operation.service.c_str()));
    g_hash_table_insert(operation.attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(operation.account.c_str()));
    operation.items.reset();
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
    engine->watch(g_dbus_proxy_get_connection(G_DBUS_PROXY(opened)));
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

  // Locked items are found too (the provider keeps what it searches by readable), so that a
  // locked keyring is never taken for one without the item. libsecret is not asked to unlock:
  // it would dismiss its prompt with a cancelled call.
  void search(Operation& operation) {
    int flags = SECRET_SEARCH_ALL;
    if (operation.kind == Operation::Kind::copy) flags |= SECRET_SEARCH_LOAD_SECRETS;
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
    // An empty answer proves the item gone only while every collection is open: KeePassXC leaves
    // a locked database out of searches altogether.
    if (items == nullptr) return listCollections(operation);
    const std::vector<std::string> locked = lockedPaths(items);
    switch (operation.kind) {
      case Operation::Kind::copy: {
        if (!locked.empty()) return unlock(operation, locked);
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
      case Operation::Kind::add:
        // The Secret Service replaces an item with the same attributes; a keychain add must not.
        return finish(&operation, Code::duplicateItem);
      case Operation::Kind::update:
        if (!locked.empty()) return unlock(operation, locked);
        return write(operation);
      case Operation::Kind::remove:
        if (!locked.empty()) return unlock(operation, locked);
        {
          const std::lock_guard lock(operation.mutex);
          operation.found = true;
        }
        operation.nextToDelete = items;
        return deleteNext(operation);
    }
    LW_UNREACHABLE("every kind is listed");
  }

  // The search found nothing: whether that is the answer depends on the provider's collections.
  void listCollections(Operation& operation) {
    operation.collections.clear();
    operation.lockedCollections.clear();
    operation.nextCollection = 0;
    readProperty(operation, kServicePath, kServiceInterface, "Collections", &Engine::onCollectionsListed);
  }

  // A property of the provider's object, read for the call; its answer goes to `answered`.
  void readProperty(Operation& operation, const char* path, const char* interface, const char* name,
                    GAsyncReadyCallback answered) {
    g_dbus_connection_call(bus(), kBusName, path, kPropertiesInterface, "Get", g_variant_new("(ss)", interface, name),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, operation.cancellable.get(), answered,
                           step(operation));
  }

  static void onCollectionsListed(GObject* source, GAsyncResult* result, gpointer data) {
    auto [engine, operation] = take(data);
    ErrorSlot error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    std::vector<std::string> collections;
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
        gsize count = 0;
        const gchar** paths = g_variant_get_objv(value, &count);
        collections.assign(paths, paths + count);
        g_free(paths);
      }
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    if (!engine->resumes(operation)) return;
    if (error.isSet()) return engine->fail(operation, error);
    // No collection at all (KeePassXC with no database open): nothing to unlock, nothing proven.
    if (collections.empty()) return engine->waitForACollection(*operation);
    operation->collections = std::move(collections);
    engine->readNextCollectionLock(*operation);
  }

  void readNextCollectionLock(Operation& operation) {
    if (operation.nextCollection == operation.collections.size()) return collectionsRead(operation);
    const std::string& collection = operation.collections[operation.nextCollection++];
    readProperty(operation, collection.c_str(), kCollectionInterface, "Locked", &Engine::onCollectionLockRead);
  }

  static void onCollectionLockRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto [engine, operation] = take(data);
    ErrorSlot error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    // What cannot be read counts as locked: it may hold the item.
    bool locked = true;
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    if (!engine->resumes(operation)) return;
    // A collection gone since it was listed (a database closed) holds nothing to wait for.
    const bool gone = error.isSet() && error.isUnknownObject();
    if (error.isSet() && !gone) return engine->fail(operation, error);
    if (locked && !gone) operation->lockedCollections.push_back(operation->collections[operation->nextCollection - 1]);
    engine->readNextCollectionLock(*operation);
  }

  // Every collection was asked whether it is locked.
  void collectionsRead(Operation& operation) {
    if (!operation.lockedCollections.empty()) return unlock(operation, operation.lockedCollections);
    // Every collection open: the empty search is the answer.
    switch (operation.kind) {
      case Operation::Kind::copy:
      case Operation::Kind::remove:
        return finish(&operation);
      case Operation::Kind::update:
        return finish(&operation, Code::itemNotFound);
      case Operation::Kind::add:
        return write(operation);
    }
    LW_UNREACHABLE("every kind is listed");
  }

  // Nothing to unlock: the call waits, within its limit, for a collection to appear or unlock.
  void waitForACollection(Operation& operation) {
    if (abandoning_) return finish(&operation, Code::unavailable);
    park(operation);
  }

  // After the search found what it needs unlocked: the write of an add or an update.
  void write(Operation& operation) {
    ValuePtr value = valueOf(operation.data.span());
    if (operation.kind == Operation::Kind::update) {
      secret_item_set_secret(itemAt(operation.items.get()), value.get(), operation.cancellable.get(),
                             &Engine::onWritten<SecretItem, secret_item_set_secret_finish>, step(operation));
      return;
    }
    const std::string label = operation.service + " (" + operation.account + ")";
    secret_service_store(service_, &schema_, operation.attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                         value.get(), operation.cancellable.get(),
                         &Engine::onWritten<SecretService, secret_service_store_finish>, step(operation));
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

  // Unlocking.

  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)); }

  // Asks the provider to unlock what the call needs. While the keychain's one prompt is up, the
  // call waits on it instead of asking for another; once the user declined it, only their own
  // asking (permitUnlockPrompt) raises another, and automatic work is answered unavailable.
  void unlock(Operation& operation, const std::vector<std::string>& paths) {
    if (abandoning_ || declined_ || ++operation.unlockRounds > kMaximumUnlockRounds) {
      return finish(&operation, Code::unavailable);
    }
    if (!prompt_.empty()) return park(operation);
    std::vector<const char*> objects;
    for (const std::string& path : paths) objects.push_back(path.c_str());
    GVariant* parameters = g_variant_new("(@ao)", g_variant_new_objv(objects.data(), static_cast<gssize>(objects.size())));
    g_dbus_connection_call(bus(), kBusName, kServicePath, kServiceInterface, "Unlock", parameters,
                           G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1, operation.cancellable.get(),
                           &Engine::onUnlockAnswered, step(operation));
  }

  static void onUnlockAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    auto [engine, operation] = take(data);
    ErrorSlot error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    const char* path = kNoPrompt;
    if (reply != nullptr) g_variant_get(reply, "(@ao&o)", nullptr, &path);
    const std::string prompt = path;
    if (reply != nullptr) g_variant_unref(reply);
    if (!engine->resumes(operation)) return;
    if (error.isSet()) return engine->fail(operation, error);
    // Unlocked without a prompt (by now, or it never was locked): searched again, since what an
    // unlocked database holds was not in the first answer.
    if (prompt == kNoPrompt) return engine->search(*operation);
    // Nobody is asked to unlock for a process that is quitting.
    if (engine->abandoning_) return engine->finish(operation, Code::unavailable);
    engine->showPrompt(prompt);
    engine->park(*operation);
  }

  // Whether the keyring now waits for the user, for those who must not wait with it.
  void noteUserWait() { waitsForUser_.store(!prompt_.empty() || declined_); }

  // The prompt is shown to the user and watched until it completes; nobody here dismisses it.
  void showPrompt(const std::string& prompt) {
    prompt_ = prompt;
    noteUserWait();
    promptWatch_ = g_dbus_connection_signal_subscribe(bus(), kBusName, kPromptInterface, "Completed", prompt.c_str(),
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Engine::onPromptCompleted,
                                                      this, nullptr);
    struct PromptData {
      Engine* engine;
      std::string prompt;
    };
    g_dbus_connection_call(
        bus(), kBusName, prompt.c_str(), kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<PromptData> shown(static_cast<PromptData*>(data));
          ErrorSlot error;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
          if (reply != nullptr) g_variant_unref(reply);
          // A prompt that could not be shown ends without an answer: nobody declined it.
          if (error.isSet() && !shown->engine->stopping_ && shown->engine->prompt_ == shown->prompt) {
            shown->engine->promptEnded(PromptEnd::unanswered);
          }
        },
        new PromptData{this, prompt});
  }

  static void onPromptCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
    auto* engine = static_cast<Engine*>(data);
    if (engine->stopping_) return;
    gboolean dismissed = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) g_variant_get(parameters, "(bv)", &dismissed, nullptr);
    engine->promptEnded(dismissed != FALSE ? PromptEnd::declined : PromptEnd::unlocked);
  }

  void forgetPrompt() {
    if (promptWatch_ != 0 && watched_ != nullptr) g_dbus_connection_signal_unsubscribe(watched_, promptWatch_);
    promptWatch_ = 0;
    prompt_.clear();
    noteUserWait();
  }

  enum class PromptEnd { unlocked, declined, unanswered };

  // The user answered the prompt, or it ended without them (its provider went away): who waited
  // on it learns its outcome. Declined, they are answered unavailable, and no automatic work asks
  // again until the user does or the keyring is unlocked another way.
  void promptEnded(PromptEnd end) {
    forgetPrompt();
    if (end == PromptEnd::declined) declined_ = true;
    noteUserWait();
    if (end == PromptEnd::unlocked) {
      resumeParked();
      notifyObservers();
      return;
    }
    for (const auto& operation : std::exchange(parked_, {})) answer(operation, Code::unavailable);
  }

  // The call waits, its deadline running, for an unlocking; calls behind it go ahead meanwhile.
  void park(Operation& operation) {
    std::shared_ptr<Operation> kept = find(&operation);
    if (!kept || !isCurrent(&operation)) return;
    current_.reset();
    parked_.push_back(std::move(kept));
    startNext();
  }

  // Calls that waited for an unlocking begin again, first in line.
  void resumeParked() {
    std::vector<std::shared_ptr<Operation>> resumed = std::exchange(parked_, {});
    queue_.insert(queue_.begin(), resumed.begin(), resumed.end());
    startNext();
  }

  // The bus's own signals: a collection's Locked property, and the provider's name. Watched on
  // the connection libsecret uses, from the first connection on.
  void watch(GDBusConnection* connection) {
    if (connection == watched_) return;
    forgetPrompt();
    unwatch();
    watched_ = G_DBUS_CONNECTION(g_object_ref(connection));
    lockWatch_ = g_dbus_connection_signal_subscribe(watched_, kBusName, "org.freedesktop.DBus.Properties",
                                                    "PropertiesChanged", nullptr, kCollectionInterface,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &Engine::onPropertiesChanged, this,
                                                    nullptr);
    // A database opened in KeePassXC appears as a new collection, unlocked without a Locked change.
    createdWatch_ = g_dbus_connection_signal_subscribe(watched_, kBusName, kServiceInterface, "CollectionCreated",
                                                       kServicePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &Engine::onCollectionCreated, this, nullptr);
    ownerWatch_ = g_dbus_connection_signal_subscribe(watched_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                     "NameOwnerChanged", "/org/freedesktop/DBus", kBusName,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &Engine::onNameOwnerChanged, this,
                                                     nullptr);
  }

  void unwatch() {
    if (watched_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(watched_, lockWatch_);
    g_dbus_connection_signal_unsubscribe(watched_, ownerWatch_);
    g_dbus_connection_signal_unsubscribe(watched_, createdWatch_);
    createdWatch_ = 0;
    lockWatch_ = 0;
    ownerWatch_ = 0;
    g_object_unref(std::exchange(watched_, nullptr));
  }

  static void onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer data) {
    auto* engine = static_cast<Engine*>(data);
    if (engine->stopping_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    gboolean locked = TRUE;
    const bool told = g_variant_lookup(changed, "Locked", "b", &locked) != FALSE;
    g_variant_unref(changed);
    if (!told || locked != FALSE) return;
    // Unlocked, by the prompt or another way: the prompt, if still up, stays up for the user. A
    // keyring locked again later is a new question, which may be asked.
    engine->declined_ = false;
    engine->noteUserWait();
    engine->resumeParked();
    engine->notifyObservers();
  }

  static void onCollectionCreated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                  gpointer data) {
    auto* engine = static_cast<Engine*>(data);
    if (engine->stopping_) return;
    engine->resumeParked();
    engine->notifyObservers();
  }

  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
    auto* engine = static_cast<Engine*>(data);
    if (engine->stopping_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const char* newOwner = "";
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    engine->ownerChanged_ = true;
    // The provider that showed the prompt is gone, and the prompt with it; a new one has not been
    // answered by the user yet.
    if (!engine->prompt_.empty()) engine->promptEnded(PromptEnd::unanswered);
    engine->declined_ = false;
    engine->noteUserWait();
    if (*newOwner != '\0') engine->notifyObservers();
  }

  // On this thread, outside every lock: an observer may call the keychain again.
  void notifyObservers() {
    std::vector<AvailabilityObserver> observers;
    {
      const std::lock_guard lock(observersMutex_);
      for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const AvailabilityObserver& observer : observers) observer();
  }

  GMainContext* context_;
  GMainLoop* loop_;
  SecretSchema schema_{};
  SecretService* service_ = nullptr;
  bool ownerChanged_ = false;
  bool stopping_ = false;
  // The process is quitting: no call waits for the keyring any more.
  bool abandoning_ = false;
  // The user declined the unlock prompt: automatic work does not ask again.
  bool declined_ = false;
  // A prompt is up or was declined; read from any thread.
  std::atomic<bool> waitsForUser_{false};
  std::chrono::steady_clock::time_point quitDeadline_;
  std::set<std::shared_ptr<Operation>> live_;
  std::vector<std::shared_ptr<Operation>> abandoned_;
  std::deque<std::shared_ptr<Operation>> queue_;
  std::shared_ptr<Operation> current_;
  // Calls waiting for the keyring to be unlocked.
  std::vector<std::shared_ptr<Operation>> parked_;
  // The keychain's one unlock prompt while it is up, and the watch for its completion.
  std::string prompt_;
  guint promptWatch_ = 0;
  GDBusConnection* watched_ = nullptr;
  guint lockWatch_ = 0;
  guint ownerWatch_ = 0;
  guint createdWatch_ = 0;
  std::mutex observersMutex_;
  std::map<std::uint64_t, AvailabilityObserver> observers_;
  std::uint64_t nextObserverToken_ = 1;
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

std::uint64_t SecretServiceKeychain::addAvailabilityObserver(AvailabilityObserver observer) {
  return engine_->addObserver(std::move(observer));
}

void SecretServiceKeychain::removeAvailabilityObserver(std::uint64_t token) { engine_->removeObserver(token); }

void SecretServiceKeychain::abandonWaits() { engine_->abandonWaits(); }

void SecretServiceKeychain::permitUnlockPrompt() { engine_->permitUnlockPrompt(); }

bool SecretServiceKeychain::waitsForUser() const { return engine_->waitsForUser(); }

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
