#include "app/StartAtLoginServicing.h"

#include <exception>

#include "core/async/BlockingService.h"

namespace lw {
namespace {

StartAtLoginStatus readStatus(const StartAtLoginClient& client) {
  try {
    return client.status();
  } catch (const std::exception&) {
    return StartAtLoginStatus::unavailable;
  }
}

}  // namespace

struct StartAtLoginService::Calls {
  Calls(asio::any_io_executor blocking, std::shared_ptr<StartAtLoginClient> client)
      : service(std::move(blocking), std::move(client)) {}
  BlockingService<StartAtLoginClient> service;
};

StartAtLoginService::StartAtLoginService(asio::any_io_executor blocking, std::shared_ptr<StartAtLoginClient> client)
    : calls_(std::make_shared<Calls>(std::move(blocking), std::move(client))) {}

asio::awaitable<StartAtLoginStatus> StartAtLoginService::status() {
  co_return co_await calls_->service.call([](StartAtLoginClient& client) { return readStatus(client); });
}

asio::awaitable<StartAtLoginStatus> StartAtLoginService::setEnabled(bool enabled) {
  co_return co_await calls_->service.call([enabled](StartAtLoginClient& client) {
    try {
      if (enabled) {
        client.registerAtLogin();
      } else {
        client.unregisterAtLogin();
      }
    } catch (const std::exception&) {
      // Reported only through the status read below.
    }
    return readStatus(client);
  });
}

}  // namespace lw
