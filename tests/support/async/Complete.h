#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace lw::test {
namespace detail {

template <class T>
asio::awaitable<std::optional<T>> optionally(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

inline asio::awaitable<std::optional<bool>> optionally(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

}  // namespace detail

// Runs `operation` on the context, one handler at a time, until it has ended, and hands back its
// result or rethrows its exception. For operations that end without the test advancing time.
template <class T>
T complete(asio::io_context& context, asio::awaitable<T> operation) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(context, detail::optionally(std::move(operation)), [&](std::exception_ptr e, auto value) {
    error = e;
    result = std::move(value);
    done = true;
  });
  while (!done) {
    context.restart();
    context.run_one();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace lw::test
