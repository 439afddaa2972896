#pragma once

#include <asio/awaitable.hpp>

#include "state/Permissions.h"

namespace lw {

// The system permissions recording needs. Called from the core queue; nothing here fails.
class PermissionServicing {
 public:
  virtual ~PermissionServicing() = default;
  // Reads without asking anyone.
  virtual asio::awaitable<PermissionStatus> microphoneStatus() = 0;
  // Asks when undecided; callers arriving meanwhile share the one request.
  virtual asio::awaitable<PermissionStatus> requestMicrophoneAccess() = 0;
  // Cannot be read: always notDetermined.
  virtual asio::awaitable<PermissionStatus> applicationAudioStatus() = 0;
  virtual asio::awaitable<void> openSettings(PermissionKind kind) = 0;
};

enum class PermissionRequestPresentationOutcome { applicationActive, activationTimedOut, cancelled };

// What is shown while the system's permission question is pending: present() ends once the
// question may be asked (applicationActive) or must not be.
class PermissionRequestPresenting {
 public:
  virtual ~PermissionRequestPresenting() = default;
  virtual asio::awaitable<PermissionRequestPresentationOutcome> present() = 0;
  virtual void dismiss() = 0;
};

}  // namespace lw
