#pragma once

// The launch's close of the recordings a crash left open (EncryptedSpool::closeInterruptedRecordings),
// run once before the first protected-work refresh so that they are reported, uploaded and
// retained as closed recordings. Each recording it met is logged: what was sealed, what became a
// gap, or why it stays open. One left open only because the keyring did not answer (locked at
// login, its prompt unanswered) is tried again while the application runs, each time the keyring
// may answer again, so that it is closed once it answers rather than at the next launch. It is
// not tried on a timer: each try of a locked keyring may raise another unlock prompt.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Log.h"
#include "core/Time.h"
#include "core/async/BlockingService.h"
#include "core/async/KeychainAvailability.h"
#include "spool/EncryptedSpool.h"

namespace lw {

class InterruptedRecordingLaunchClose {
 public:
  // `launchedAt` is the process's start: no recording created since is a crash's. Without
  // `availability` (made on the executor the passes run on) no pass is tried again.
  InterruptedRecordingLaunchClose(BlockingService<EncryptedSpool> spool,
                                  std::shared_ptr<SpoolLeftoverAudioReading> reader,
                                  WallDate launchedAt, std::shared_ptr<LogSink> log,
                                  std::shared_ptr<KeychainAvailability> availability = nullptr);

  // One pass. Does not fail: a pass that cannot run is logged and leaves every recording as it
  // was. Answers whether a recording stays open only because the keyring did not answer.
  asio::awaitable<bool> run();

  // While a recording waits for the keyring: a pass each time the keyring may answer again, and
  // `closedMore` after each pass that closed one. Ends once none waits (at once without
  // availability to wait for).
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
  std::shared_ptr<KeychainAvailability> availability_;
  // Of the availability, taken as the last pass began.
  std::uint64_t seenBeforePass_ = 0;
};

}  // namespace lw
