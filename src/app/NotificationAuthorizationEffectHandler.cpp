#include "app/NotificationAuthorizationEffectHandler.h"

#include "core/Check.h"
#include "core/async/Task.h"
#include "state/ServiceEvent.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

// Each coroutine owns copies of what it uses: the handler returns before any of them runs.
asio::awaitable<void> refreshForBootstrap(std::shared_ptr<NotificationAuthorizationServicing> service, Uuid operation,
                                          ServiceEventSender send) {
  NotificationAuthorizationState state = co_await service->authorizationState();
  send(event::NotificationAuthorizationChangedForBootstrap{operation, state});
}

asio::awaitable<void> refresh(std::shared_ptr<NotificationAuthorizationServicing> service, ServiceEventSender send) {
  NotificationAuthorizationState state = co_await service->authorizationState();
  send(event::NotificationAuthorizationChanged{state});
}

asio::awaitable<void> openSettings(std::shared_ptr<NotificationAuthorizationServicing> service) {
  co_await service->openSettings();
}

asio::awaitable<void> deliver(std::shared_ptr<NotificationAuthorizationServicing> service,
                              RecordingNotificationKind kind, bool playsSound) {
  co_await service->deliver(kind, playsSound);
}

struct NotificationKeys {
  std::string_view title;
  std::string_view body;
};

NotificationKeys keysOf(RecordingNotificationKind kind) {
  switch (kind) {
    case RecordingNotificationKind::pairingSucceeded:
      return {"notification.pairing.title", "notification.pairing.succeeded"};
    case RecordingNotificationKind::started:
      return {"notification.recording.title", "notification.recording.started"};
    case RecordingNotificationKind::stopped:
      return {"notification.recording.title", "notification.recording.stopped"};
    case RecordingNotificationKind::uploadSucceeded:
      return {"notification.recording.title", "notification.recording.uploadSucceeded"};
    case RecordingNotificationKind::uploadFailed:
      return {"notification.recording.title", "notification.recording.uploadFailed"};
  }
  LW_UNREACHABLE("every notification kind is listed above");
}

}  // namespace

RecordingNotificationContent makeRecordingNotificationContent(RecordingNotificationKind kind, bool playsSound,
                                                              AppLanguagePreference language,
                                                              const AppLocalization& localization) {
  NotificationKeys keys = keysOf(kind);
  return RecordingNotificationContent{localization.string(keys.title, language),
                                      localization.string(keys.body, language), playsSound};
}

std::shared_ptr<NotificationAuthorizationEffectHandler> NotificationAuthorizationEffectHandler::make(
    asio::any_io_executor mainExecutor, std::shared_ptr<NotificationAuthorizationServicing> service) {
  return std::shared_ptr<NotificationAuthorizationEffectHandler>(
      new NotificationAuthorizationEffectHandler(std::move(mainExecutor), std::move(service)));
}

void NotificationAuthorizationEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  if (const auto* e = effect.getIf<effect::RefreshNotificationAuthorizationForBootstrap>()) {
    spawnTask(mainExecutor_, refreshForBootstrap(service_, e->operation, send));
  } else if (effect.is<effect::RefreshNotificationAuthorization>()) {
    spawnTask(mainExecutor_, refresh(service_, send));
  } else if (const auto* e = effect.getIf<effect::RequestNotificationAuthorization>()) {
    if (requestOperation_) return;
    requestOperation_ = e->operation;
    spawnTask(mainExecutor_, request(weak_from_this(), service_, e->operation, send));
  } else if (effect.is<effect::OpenNotificationSettings>()) {
    spawnTask(mainExecutor_, openSettings(service_));
  } else if (const auto* e = effect.getIf<effect::DeliverRecordingNotification>()) {
    if (!e->recordingID.empty() && e->kind == RecordingNotificationKind::uploadFailed &&
        !failuresTold_.insert(e->recordingID).second) {
      return;
    }
    if (e->kind == RecordingNotificationKind::uploadSucceeded) failuresTold_.erase(e->recordingID);
    spawnTask(mainExecutor_, deliver(service_, e->kind, e->playsSound));
  }
}

void NotificationAuthorizationEffectHandler::transferTakenUp(const std::string& recordingID) {
  failuresTold_.erase(recordingID);
}

asio::awaitable<void> NotificationAuthorizationEffectHandler::request(
    std::weak_ptr<NotificationAuthorizationEffectHandler> handler,
    std::shared_ptr<NotificationAuthorizationServicing> service, Uuid operation, ServiceEventSender send) {
  NotificationAuthorizationState state = co_await service->requestAuthorization();
  std::shared_ptr<NotificationAuthorizationEffectHandler> self = handler.lock();
  if (!self || self->requestOperation_ != operation) co_return;
  self->requestOperation_.reset();
  send(event::NotificationAuthorizationChangedFor{operation, state});
}

}  // namespace lw
