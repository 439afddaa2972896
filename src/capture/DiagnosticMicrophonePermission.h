#pragma once

// Asking the system for permission to record from the microphone. However many callers ask at
// once, the system is asked once and each caller gets that answer (unknown when the system's
// provider failed); a later call asks again.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "core/async/AsyncStream.h"
#include "core/async/WorkerPool.h"

namespace lw {

enum class DiagnosticMicrophonePermissionStatus { unknown, requesting, notDetermined, authorized, denied };

const char* toString(DiagnosticMicrophonePermissionStatus status);

// The system's own question; should never fail. One that throws leaves its callers with unknown.
class DiagnosticMicrophonePermissionSystemProviding {
 public:
  virtual ~DiagnosticMicrophonePermissionSystemProviding() = default;
  virtual asio::awaitable<DiagnosticMicrophonePermissionStatus> request() = 0;
};

class DiagnosticMicrophonePermissionRequesting {
 public:
  virtual ~DiagnosticMicrophonePermissionRequesting() = default;
  virtual asio::awaitable<DiagnosticMicrophonePermissionStatus> request() = 0;
};

// An actor on its strand; request() hops there itself and resumes the caller on its own
// executor. A caller that is cancelled leaves the question running for the others.
class SystemDiagnosticMicrophonePermission final
    : public DiagnosticMicrophonePermissionRequesting,
      public std::enable_shared_from_this<SystemDiagnosticMicrophonePermission> {
 public:
  static std::shared_ptr<SystemDiagnosticMicrophonePermission> make(
      std::shared_ptr<DiagnosticMicrophonePermissionSystemProviding> provider, ActorStrand strand);

  asio::awaitable<DiagnosticMicrophonePermissionStatus> request() override;

 private:
  using Waiter = AsyncStream<DiagnosticMicrophonePermissionStatus>::Continuation;

  SystemDiagnosticMicrophonePermission(std::shared_ptr<DiagnosticMicrophonePermissionSystemProviding> provider,
                                       ActorStrand strand)
      : provider_(std::move(provider)), strand_(std::move(strand)) {}

  static asio::awaitable<AsyncStream<DiagnosticMicrophonePermissionStatus>> join(
      std::shared_ptr<SystemDiagnosticMicrophonePermission> self);
  static asio::awaitable<void> ask(std::shared_ptr<SystemDiagnosticMicrophonePermission> self);

  const std::shared_ptr<DiagnosticMicrophonePermissionSystemProviding> provider_;
  const ActorStrand strand_;
  // The callers waiting for the question in flight; absent when none is asked.
  std::optional<std::vector<Waiter>> requestInFlight_;
};

}  // namespace lw
