#pragma once

#include <asio/io_context.hpp>

#include <cstddef>

namespace lw::test {

// Runs every handler that is ready, including those they post, and returns once the context
// would have to wait: the step function of tests on virtual time. Pending sleeps and streams
// keep their tasks alive, so run() would wait for them forever; this does not.
inline std::size_t runReady(asio::io_context& context) {
  context.restart();
  return context.poll();
}

}  // namespace lw::test
