#pragma once

// A type-erased, move-only completion handler, for asynchronous operations that park their
// caller until another party completes it (AsyncStream::next, ManualClock sleeps). The handler
// runs on its own associated executor, never inside the call that completes it. Like every
// pending Asio operation, a parked handler counts as outstanding work of that executor.

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace lw {

template <class... Args>
class AnyCompletion {
 public:
  AnyCompletion() = default;

  template <class Handler>
  explicit AnyCompletion(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Queues the handler with these arguments on its executor; leaves this empty.
  void complete(Args... args) {
    std::unique_ptr<Base> impl = std::move(impl_);
    impl->complete(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void complete(Args... args) override {
      asio::post(work, [handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
      });
    }
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        work;
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace lw
