#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

#include "state/StartAtLoginStatus.h"

namespace lw {

// Whether the application opens when the user logs in. Never fails: the status read afterwards
// is the answer.
class StartAtLoginServicing {
 public:
  virtual ~StartAtLoginServicing() = default;
  virtual asio::awaitable<StartAtLoginStatus> status() = 0;
  virtual asio::awaitable<StartAtLoginStatus> setEnabled(bool enabled) = 0;
};

// The desktop's login registration itself; its calls block on the disk and may throw.
class StartAtLoginClient {
 public:
  virtual ~StartAtLoginClient() = default;
  virtual StartAtLoginStatus status() const = 0;
  virtual void registerAtLogin() = 0;
  virtual void unregisterAtLogin() = 0;
};

// Runs the client's calls on the blocking pool, one at a time, and drops their failures.
class StartAtLoginService final : public StartAtLoginServicing {
 public:
  StartAtLoginService(asio::any_io_executor blocking, std::shared_ptr<StartAtLoginClient> client);

  asio::awaitable<StartAtLoginStatus> status() override;
  asio::awaitable<StartAtLoginStatus> setEnabled(bool enabled) override;

 private:
  struct Calls;
  std::shared_ptr<Calls> calls_;
};

}  // namespace lw
