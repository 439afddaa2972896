/*
 * Stands in for the coordinator's collaborators and keeps a log of what reached each one, which
 * tests compare with the expected sequence. The effect handler can answer from inside the call,
 * the stores return fixed values whatever was written, and the monitor stops slowly on the manual
 * clock so that overlapping starts and stops become visible.
 */
#pragma once

// Fakes around the coordinator: an effect handler, the two stores, a slow microphone monitor.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/MicrophoneActivityMonitoring.h"
#include "state/AppEffectHandling.h"
#include "state/OnboardingSchemaStoring.h"
#include "state/RecordingAutomationPreferencesStoring.h"
#include "support/async/ManualClock.h"

namespace lw::test {

// Records every effect and shutdown; may answer an effect at once, from inside handle().
class RecordingEffectHandler final : public AppEffectHandling {
 public:
  void handle(const AppEffect& effect, const ServiceEventSender& send) override {
    handled.push_back(effect);
    lastSend = send;
    if (answer) {
      // The answers are sent before handle() returns, so the coordinator receives them while it is
      // still handing out effects.
      for (ServiceEvent& event : answer(effect)) send(std::move(event));
    }
  }
  void shutdown() override { ++shutdowns; }

  // Left empty, effects are recorded and get no answer.
  std::function<std::vector<ServiceEvent>(const AppEffect&)> answer;
  std::vector<AppEffect> handled;
  ServiceEventSender lastSend;
  int shutdowns = 0;
};

// Both stores; every write is logged as "<key>=<value>".
class RecordingStores final : public RecordingAutomationPreferencesStoring,
                              public OnboardingSchemaStoring {
 public:
  RecordingAutomationPreferences load() const override { return {}; }
  void save(const RecordingAutomationPreferences& preferences) override {
    // Logs just the stop delay, in seconds: immediate gives "recordingAutomation.*=0". A save
    // caused by another preference is logged too, but its entry does not show what changed.
    writes.push_back("recordingAutomation.*=" +
                     std::to_string(seconds(preferences.stopDelay)));
  }
  bool isOnboardingComplete() const override { return false; }
  void markOnboardingComplete() override { writes.push_back("onboarding.schemaVersion=1"); }
  bool notificationAuthorizationDeferred() const override { return false; }
  void setNotificationAuthorizationDeferred(bool deferred) override {
    writes.push_back(std::string("onboarding.notificationAuthorizationDeferred=") +
                     (deferred ? "true" : "false"));
  }

  std::vector<std::string> writes;
};

// A monitor whose stop takes one second of virtual time; logs "observations", "stop" and
// "stopped".
class SlowMicrophoneMonitor final : public MicrophoneActivityMonitoring {
 public:
  // The clock is borrowed and must outlive the monitor.
  explicit SlowMicrophoneMonitor(ManualClock* clock) : clock_(clock) {}

  asio::awaitable<AsyncStream<MicrophoneActivityObservation>> observations() override {
    log.push_back("observations");
    // A new stream ends the previous one, so a single stream is live at a time.
    if (continuation_) continuation_->finish();
    auto [stream, continuation] = AsyncStream<MicrophoneActivityObservation>::make();
    continuation_ = continuation;
    // A structured binding is not moved implicitly on return, hence the explicit move.
    co_return std::move(stream);
  }

  asio::awaitable<void> stop() override {
    log.push_back("stop");
    co_await clock_->sleep(std::chrono::seconds{1});
    // Looks at the continuation after the sleep, so a stream opened while a stop is under way
    // would be ended by that stop.
    if (continuation_) continuation_->finish();
    continuation_.reset();
    log.push_back("stopped");
  }

  // False when nobody observes.
  bool observe(MicrophoneActivityState state, ContinuousInstant at) {
    return continuation_ && continuation_->yield(MicrophoneActivityObservation{state, at});
  }

  std::vector<std::string> log;

 private:
  ManualClock* clock_;
  std::optional<AsyncStream<MicrophoneActivityObservation>::Continuation> continuation_;
};

}  // namespace lw::test
