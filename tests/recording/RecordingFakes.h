#pragma once

// Stand-ins for what the recording handlers drive: the manifest closer, the session builder, the
// transfer handler and the application's lifecycle.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/FakeCaptureSession.h"
#include "capture/ProductionManifestCloser.h"
#include "capture/SystemProductionCaptureSessionBuilder.h"
#include "state/ShellEffectHandler.h"
#include "upload/ClosedRecordingTransferHandling.h"

namespace lw::test {

class NoLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {}
};

inline std::shared_ptr<ShellEffectHandler> makeShell() {
  return std::make_shared<ShellEffectHandler>(std::make_shared<NoLifecycle>());
}

// Answers the outcomes queued, then closed(2); optionally holds each close until the test opens it.
class FakeCloser final : public ProductionManifestClosing {
 public:
  explicit FakeCloser(asio::any_io_executor executor) : strand_(makeStrand(executor)) {}
  const ActorStrand& strand() const override { return strand_; }
  asio::awaitable<DurableManifestCloseOutcome> close(std::string clientRecordingID) override {
    closed.push_back(clientRecordingID);
    if (hold) {
      auto gate = std::make_shared<Gate>();
      gates.push_back(gate);
      co_await gate->wait();
    }
    if (outcomes.empty()) co_return manifest_close::Closed{2};
    DurableManifestCloseOutcome outcome = outcomes.front();
    outcomes.pop_front();
    co_return outcome;
  }

  std::deque<DurableManifestCloseOutcome> outcomes;
  bool hold = false;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::string> closed;

 private:
  ActorStrand strand_;
};

class FakeSessionBuilder final : public ProductionCaptureSessionBuilding {
 public:
  explicit FakeSessionBuilder(std::shared_ptr<CaptureSessionManaging> session) : session_(std::move(session)) {}
  asio::awaitable<std::shared_ptr<CaptureSessionManaging>> makeSession(ProductionRecordingContext context) override {
    contexts.push_back(context);
    if (hold) {
      auto gate = std::make_shared<Gate>();
      gates.push_back(gate);
      co_await gate->wait();
    }
    if (fail) throw std::runtime_error("no session");
    co_return session_;
  }

  bool hold = false;
  bool fail = false;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<ProductionRecordingContext> contexts;

 private:
  std::shared_ptr<CaptureSessionManaging> session_;
};

// Keeps what it is told and answers every effect with `answer`, if one is set.
class FakeTransfer final : public ClosedRecordingTransferHandling {
 public:
  void configure(const std::string& recordingID, std::int64_t uploads) override {
    configured.emplace_back(recordingID, uploads);
  }
  void handle(const AppEffect& effect, const ServiceEventSender& send) override {
    handled.push_back(effect);
    sends.push_back(send);
    if (answer) send(*answer);
  }
  void shutdown() override { ++shutdowns; }

  std::vector<std::pair<std::string, std::int64_t>> configured;
  int shutdowns = 0;
  std::vector<AppEffect> handled;
  std::vector<ServiceEventSender> sends;
  std::optional<ServiceEvent> answer;
};

}  // namespace lw::test
