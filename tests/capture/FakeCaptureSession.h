#pragma once

// A capture session driven by the test: each prepare and start can be held until the test lets
// it go, made to fail, and a run's events are yielded by hand. stop finishes the run's stream,
// as the real session does once its teardown is done.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/CaptureSessionManaging.h"
#include "core/async/AsyncStream.h"

namespace lw::test {

// One suspension the test ends with open().
class Gate {
 public:
  Gate() {
    auto [stream, wake] = AsyncStream<bool>::make();
    stream_ = std::make_shared<AsyncStream<bool>>(std::move(stream));
    wake_.emplace(std::move(wake));
  }
  asio::awaitable<void> wait() {
    auto stream = stream_;
    co_await stream->next();
  }
  void open() { wake_->finish(); }

 private:
  std::shared_ptr<AsyncStream<bool>> stream_;
  std::optional<AsyncStreamContinuation<bool>> wake_;
};

class FakeCaptureSession final : public CaptureSessionManaging {
 public:
  asio::awaitable<PreparedCaptureRun> prepare() override {
    ++prepares;
    if (holdPrepares) {
      auto gate = std::make_shared<Gate>();
      prepareGates.push_back(gate);
      co_await gate->wait();
    }
    if (failPrepare) throw std::runtime_error("prepare refused");
    const CaptureRunID id{++nextID};
    auto [stream, continuation] = AsyncStream<CaptureSessionEvent>::make();
    runs.emplace(id, continuation);
    co_return PreparedCaptureRun{id, std::move(stream)};
  }

  asio::awaitable<void> start(std::string candidateID, CaptureRunID run) override {
    candidates.push_back(candidateID);
    for (const CaptureSessionEvent::Payload& payload : eventsAtStart) yield(run, payload);
    if (holdStarts) {
      auto gate = std::make_shared<Gate>();
      startGates.push_back(gate);
      co_await gate->wait();
    }
    if (failStart && startTrackFailure) {
      throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented, startTrackFailure);
    }
    if (failStart) throw std::runtime_error("start refused");
    // As an actor's answer does, the caller resumes in a handler of its own.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  asio::awaitable<CaptureStopOutcome> stop(CaptureRunID run) override {
    stopped.push_back(run);
    if (auto found = runs.find(run); found != runs.end()) found->second.finish();
    co_return stopOutcome;
  }

  void yield(CaptureRunID run, CaptureSessionEvent::Payload payload) {
    runs.at(run).yield(CaptureSessionEvent{run, std::move(payload)});
  }
  void endStream(CaptureRunID run) { runs.at(run).finish(); }

  bool holdPrepares = false;
  bool failPrepare = false;
  bool holdStarts = false;
  bool failStart = false;
  // A failing start ends as the production session's does when no track started, with this reason.
  std::optional<CaptureGapReason> startTrackFailure;
  CaptureStopOutcome stopOutcome = CaptureStopOutcome::stopped;
  std::vector<CaptureSessionEvent::Payload> eventsAtStart;

  int prepares = 0;
  std::uint64_t nextID = 0;
  std::vector<std::shared_ptr<Gate>> prepareGates;
  std::vector<std::shared_ptr<Gate>> startGates;
  std::vector<std::string> candidates;
  std::vector<CaptureRunID> stopped;
  std::map<CaptureRunID, AsyncStreamContinuation<CaptureSessionEvent>> runs;
};

inline CaptureSessionEvent::Payload healthPayload(CaptureHealthEvent event) { return session_event::Health{event}; }
inline CaptureSessionEvent::Payload degradedPayload(CaptureTrack track) {
  return session_event::Health{health_event::TrackDegraded{track, CaptureGapReason::routeChanged}};
}
inline CaptureSessionEvent::Payload failedPayload(CaptureTrack track,
                                                  CaptureGapReason reason = CaptureGapReason::unknown) {
  return session_event::Health{health_event::TrackFailed{track, reason}};
}

}  // namespace lw::test
