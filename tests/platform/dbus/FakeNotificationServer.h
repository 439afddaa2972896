#pragma once

// A notification server on a bus of the test's own: owns org.freedesktop.Notifications, answers
// Notify, GetCapabilities and GetServerInformation, and keeps what it was sent. Serves the bus
// on a thread of its own until destroyed.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lw::test {

struct ReceivedNotification {
  std::string applicationName;
  std::string summary;
  std::string body;
  // String and Boolean hints, Booleans as "true" or "false".
  std::map<std::string, std::string> hints;
};

class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(const std::string& busAddress);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  std::vector<ReceivedNotification> received() const;

  // Called by the bus's method handler.
  void add(ReceivedNotification notification);

 private:
  void serve();

  void* bus_ = nullptr;
  void* slot_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedNotification> received_;
  std::thread thread_;
};

}  // namespace lw::test
