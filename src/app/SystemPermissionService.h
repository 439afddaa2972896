#pragma once

// The microphone permission as the audio server grants it, asked behind a request presenter.
// Lives on the core queue: every call comes from there and its state is touched only there.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/PermissionServicing.h"
#include "app/SettingsPageOpening.h"
#include "capture/DiagnosticMicrophonePermission.h"
#include "core/async/AsyncStream.h"

namespace lw {

PermissionStatus toPermissionStatus(DiagnosticMicrophonePermissionStatus status);

// Shows nothing and lets the question be asked at once: the desktop's audio server raises no
// prompt of its own that a panel would have to explain.
class ImmediatePermissionRequestPresenter final : public PermissionRequestPresenting {
 public:
  asio::awaitable<PermissionRequestPresentationOutcome> present() override;
  void dismiss() override {}
};

class SystemPermissionService final : public PermissionServicing,
                                      public std::enable_shared_from_this<SystemPermissionService> {
 public:
  // `settings` opens the desktop's sound page for both permissions; null opens nothing.
  static std::shared_ptr<SystemPermissionService> make(
      asio::any_io_executor mainExecutor, std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
      std::shared_ptr<PermissionRequestPresenting> requestPresenter, std::shared_ptr<SettingsPageOpening> settings);

  asio::awaitable<PermissionStatus> microphoneStatus() override;
  asio::awaitable<PermissionStatus> requestMicrophoneAccess() override;
  asio::awaitable<PermissionStatus> applicationAudioStatus() override;
  // Both permissions are settled on the desktop's sound page: a missing or muted microphone, the
  // default source and what the system mix plays.
  asio::awaitable<void> openSettings(PermissionKind kind) override;

 private:
  using Waiter = AsyncStream<PermissionStatus>::Continuation;

  SystemPermissionService(asio::any_io_executor mainExecutor,
                          std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
                          std::shared_ptr<PermissionRequestPresenting> requestPresenter,
                          std::shared_ptr<SettingsPageOpening> settings)
      : mainExecutor_(std::move(mainExecutor)),
        microphone_(std::move(microphone)),
        requestPresenter_(std::move(requestPresenter)),
        settings_(std::move(settings)) {}

  static asio::awaitable<void> runRequest(std::weak_ptr<SystemPermissionService> service,
                                          std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
                                          std::shared_ptr<PermissionRequestPresenting> presenter,
                                          std::uint64_t generation);

  const asio::any_io_executor mainExecutor_;
  const std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone_;
  const std::shared_ptr<PermissionRequestPresenting> requestPresenter_;
  const std::shared_ptr<SettingsPageOpening> settings_;
  // The callers waiting for the request in flight; absent while none runs.
  std::optional<std::vector<Waiter>> microphoneRequest_;
  std::uint64_t microphoneRequestGeneration_ = 0;
};

}  // namespace lw
