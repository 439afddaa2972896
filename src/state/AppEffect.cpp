#include "state/AppEffect.h"

#include "state/OneOfDefinitions.h"

namespace lw {

template class OneOf<AppEffectCases>;

const AppEffect& uploadSucceededNotification() {
  static const AppEffect notification =
      effect::DeliverRecordingNotification{RecordingNotificationKind::uploadSucceeded, false};
  return notification;
}

const AppEffect& uploadFailedNotification() {
  static const AppEffect notification =
      effect::DeliverRecordingNotification{RecordingNotificationKind::uploadFailed, true};
  return notification;
}

AppEffect uploadSucceededNotificationFor(const std::string& recordingID) {
  return effect::DeliverRecordingNotification{RecordingNotificationKind::uploadSucceeded, false,
                                              recordingID};
}

AppEffect uploadFailedNotificationFor(const std::string& recordingID) {
  return effect::DeliverRecordingNotification{RecordingNotificationKind::uploadFailed, true,
                                              recordingID};
}

std::optional<std::vector<AppEffect>> adHocCancellationEffects(
    const std::optional<Uuid>& operation) {
  if (!operation) return std::nullopt;
  return std::vector<AppEffect>{effect::CancelAdHocRecording{*operation}};
}

}  // namespace lw
