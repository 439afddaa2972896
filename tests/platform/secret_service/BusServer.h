#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusInterfaceVTable GDBusInterfaceVTable;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace lw::test {

// Serves D-Bus objects under a well-known name on a bus of the test's own, from a thread of its
// own, for the stand-ins of the desktop's services. The name is taken at once or the constructor
// throws: whoever else owns it would be answering instead. The bus is left on destruction.
class BusServer {
 public:
  struct Object {
    const char* path;
    const char* interface;
  };

  // `introspection` describes every interface of `objects`; `vtable` answers them all, handed
  // `owner`.
  BusServer(const std::string& busAddress, const char* name, const char* introspection, std::vector<Object> objects,
            const GDBusInterfaceVTable* vtable, void* owner);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

 private:
  void serve(const std::string& busAddress, const std::string& name, const std::string& introspection,
             const std::vector<Object>& objects, const GDBusInterfaceVTable* vtable, void* owner);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace lw::test
