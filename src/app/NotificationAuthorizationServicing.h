#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "state/NotificationKinds.h"
#include "ui/AppLanguagePreference.h"

namespace lw {

class AppLocalization;

// Whether the application may post notifications, and the posting itself. Called from the main
// queue; none of the operations fails.
class NotificationAuthorizationServicing {
 public:
  virtual ~NotificationAuthorizationServicing() = default;
  virtual asio::awaitable<NotificationAuthorizationState> authorizationState() = 0;
  // Asks only while undecided; otherwise answers with the state as it is.
  virtual asio::awaitable<NotificationAuthorizationState> requestAuthorization() = 0;
  virtual asio::awaitable<void> openSettings() = 0;
  // Posts one notification when authorized; nothing otherwise, and nothing is reported.
  virtual asio::awaitable<void> deliver(RecordingNotificationKind kind, bool playsSound) = 0;
};

// The texts and sound of one notification, in the given language.
struct RecordingNotificationContent {
  std::string title;
  std::string body;
  bool playsSound = false;

  bool operator==(const RecordingNotificationContent&) const = default;
};

// Title and body keys of each kind, looked up in `language` (English, then the key, where that
// table lacks one).
RecordingNotificationContent makeRecordingNotificationContent(RecordingNotificationKind kind, bool playsSound,
                                                              AppLanguagePreference language,
                                                              const AppLocalization& localization);

}  // namespace lw
