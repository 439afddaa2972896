#pragma once

// The launch's close of the recordings a crash left open (EncryptedSpool::closeInterruptedRecordings),
// run once before the first protected-work refresh so that they are reported, uploaded and
// retained as closed recordings. Each recording it met is logged: what was sealed, what became a
// gap, or why it stays open.

#include <asio/awaitable.hpp>

#include <memory>

#include "core/Log.h"
#include "core/Time.h"
#include "core/async/BlockingService.h"
#include "spool/EncryptedSpool.h"

namespace lw {

class InterruptedRecordingLaunchClose {
 public:
  // `launchedAt` is the process's start: no recording created since is a crash's.
  InterruptedRecordingLaunchClose(BlockingService<EncryptedSpool> spool,
                                  std::shared_ptr<SpoolLeftoverAudioReading> reader,
                                  WallDate launchedAt, std::shared_ptr<LogSink> log);

  // Does not fail: a pass that cannot run is logged and leaves every recording as it was.
  asio::awaitable<void> run();

 private:
  BlockingService<EncryptedSpool> spool_;
  std::shared_ptr<SpoolLeftoverAudioReading> reader_;
  WallDate launchedAt_;
  Logger log_;
};

}  // namespace lw
