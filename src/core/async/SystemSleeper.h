#pragma once

// The production Sleeper: an Asio timer on the continuous clock (CLOCK_BOOTTIME), run by the
// executor of the awaiting coroutine. Stateless; one instance may serve every caller.

#include "core/async/Sleeper.h"

namespace lw {

class SystemSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(Duration duration) override;
};

}  // namespace lw
