#pragma once

namespace lw {

// Whether the application may post user notifications, as last read.
enum class NotificationAuthorizationState { notDetermined, authorized, denied, unavailable };

// The user notifications about recordings.
enum class RecordingNotificationKind {
  pairingSucceeded,
  started,
  stopped,
  uploadSucceeded,
  uploadFailed
};

}  // namespace lw
