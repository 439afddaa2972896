#pragma once

// Runs calls of the transport and the pairing client on the test's io_context and tells their
// outcomes as short texts, so that one table can show which rule answered.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <future>
#include <string>

#include "connection/DesktopCompanionClientError.h"
#include "connection/HttpTransport.h"

namespace lw::test {

// Runs the call to its end; a transfer in flight keeps the context busy until then.
template <class T>
T runToEnd(asio::io_context& context, asio::awaitable<T> call) {
  std::future<T> result = asio::co_spawn(context, std::move(call), asio::use_future);
  context.restart();
  context.run();
  return result.get();
}

inline std::string transportCodeName(HttpTransportError::Code code) {
  switch (code) {
    case HttpTransportError::Code::invalidRequest: return "invalid_request";
    case HttpTransportError::Code::timedOut: return "timed_out";
    case HttpTransportError::Code::requestBodyFailed: return "request_body_failed";
    case HttpTransportError::Code::transferFailed: return "transfer_failed";
  }
  return "?";
}

// "ok", "cancelled", a desktop connection error ("server_rejected") or a transport error.
inline std::string outcomeOf(const std::exception_ptr& error) {
  if (!error) return "ok";
  try {
    std::rethrow_exception(error);
  } catch (const DesktopCompanionClientError& e) {
    return std::string(toString(e.code()));
  } catch (const HttpTransportError& e) {
    return transportCodeName(e.code());
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "cancelled" : "system_error";
  }
}

template <class T>
std::string outcomeOf(asio::io_context& context, asio::awaitable<T> call) {
  try {
    runToEnd(context, std::move(call));
    return "ok";
  } catch (...) {
    return outcomeOf(std::current_exception());
  }
}

}  // namespace lw::test
