#pragma once

// How the capture effect handler drives a capture session: prepare a run, start it, stop it.
// Callers await these on their own executor (the core queue) and resume there; the session does
// its work on its own actor.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "capture/CaptureModel.h"
#include "capture/ProductionCaptureSession.h"

namespace lw {

class CaptureSessionManaging {
 public:
  virtual ~CaptureSessionManaging() = default;

  virtual asio::awaitable<PreparedCaptureRun> prepare() = 0;
  // Returns once at least one track captures; throws otherwise.
  virtual asio::awaitable<void> start(std::string candidateID, CaptureRunID run) = 0;
  // Returns once the run is torn down, and then always `stopped`: an open answer would leave
  // the recording's owner waiting for a close that never starts.
  virtual asio::awaitable<CaptureStopOutcome> stop(CaptureRunID run) = 0;
};

// A production capture session called on its actor's strand.
class ProductionCaptureSessionManager final : public CaptureSessionManaging {
 public:
  explicit ProductionCaptureSessionManager(std::shared_ptr<ProductionCaptureSession> session);

  asio::awaitable<PreparedCaptureRun> prepare() override;
  asio::awaitable<void> start(std::string candidateID, CaptureRunID run) override;
  asio::awaitable<CaptureStopOutcome> stop(CaptureRunID run) override;

 private:
  std::shared_ptr<ProductionCaptureSession> session_;
};

}  // namespace lw
