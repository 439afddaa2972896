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

std::optional<std::vector<AppEffect>> adHocCancellationEffects(
    const std::optional<Uuid>& operation) {
  if (!operation) return std::nullopt;
  return std::vector<AppEffect>{effect::CancelAdHocRecording{*operation}};
}

}  // namespace lw
