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
  static std::shared_ptr<SystemPermissionService> make(
      asio::any_io_executor mainExecutor, std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
      std::shared_ptr<PermissionRequestPresenting> requestPresenter);

  asio::awaitable<PermissionStatus> microphoneStatus() override;
  asio::awaitable<PermissionStatus> requestMicrophoneAccess() override;
  asio::awaitable<PermissionStatus> applicationAudioStatus() override;
  // The desktop has no settings page of its own for either permission: nothing to open.
  asio::awaitable<void> openSettings(PermissionKind kind) override;

 private:
  using Waiter = AsyncStream<PermissionStatus>::Continuation;

  SystemPermissionService(asio::any_io_executor mainExecutor,
                          std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
                          std::shared_ptr<PermissionRequestPresenting> requestPresenter)
      : mainExecutor_(std::move(mainExecutor)),
        microphone_(std::move(microphone)),
        requestPresenter_(std::move(requestPresenter)) {}

  static asio::awaitable<void> runRequest(std::weak_ptr<SystemPermissionService> service,
                                          std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
                                          std::shared_ptr<PermissionRequestPresenting> presenter,
                                          std::uint64_t generation);

  const asio::any_io_executor mainExecutor_;
  const std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone_;
  const std::shared_ptr<PermissionRequestPresenting> requestPresenter_;
  // The callers waiting for the request in flight; absent while none runs.
  std::optional<std::vector<Waiter>> microphoneRequest_;
  std::uint64_t microphoneRequestGeneration_ = 0;
};

}  // namespace lw
