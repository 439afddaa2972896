#pragma once

// The launch's close of the recordings a crash left open (EncryptedSpool::closeInterruptedRecordings),
// run once before the first protected-work refresh so that they are reported, uploaded and
// retained as closed recordings. Each recording it met is logged: what was sealed, what became a
// gap, or why it stays open. One left open only because the keyring did not answer (locked at
// login, its prompt unanswered) is tried again while the application runs, so that it is closed
// once the keyring answers rather than at the next launch.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "core/Log.h"
#include "core/Time.h"
#include "core/async/BlockingService.h"
#include "core/async/Sleeper.h"
#include "spool/EncryptedSpool.h"

namespace lw {

class InterruptedRecordingLaunchClose {
 public:
  // How long a recording waiting for the keyring waits between tries.
  static constexpr std::chrono::seconds kKeyringRetryInterval{60};

  // `launchedAt` is the process's start: no recording created since is a crash's. Without a
  // sleeper no pass is tried again.
  InterruptedRecordingLaunchClose(BlockingService<EncryptedSpool> spool,
                                  std::shared_ptr<SpoolLeftoverAudioReading> reader,
                                  WallDate launchedAt, std::shared_ptr<LogSink> log,
                                  std::shared_ptr<Sleeper> sleeper = nullptr);

  // One pass. Does not fail: a pass that cannot run is logged and leaves every recording as it
  // was. Answers whether a recording stays open only because the keyring did not answer.
  asio::awaitable<bool> run();

  // While a recording waits for the keyring: a pass every interval, and `closedMore` after each
  // pass that closed one. Ends once none waits (at once without a sleeper).
  asio::awaitable<void> retryWhileKeyringUnanswered(std::function<void()> closedMore);

 private:
  struct Pass {
    bool closedAny = false;
    bool keyringUnanswered = false;
  };
  asio::awaitable<Pass> pass();

  BlockingService<EncryptedSpool> spool_;
  std::shared_ptr<SpoolLeftoverAudioReading> reader_;
  WallDate launchedAt_;
  Logger log_;
  std::shared_ptr<Sleeper> sleeper_;
};

}  // namespace lw
