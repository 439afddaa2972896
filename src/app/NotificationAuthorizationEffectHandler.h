#pragma once

// Carries out the five notification effects, each in a task of its own on the core queue, and
// reports the authorization answers as service events. At most one authorization request runs:
// another request effect that arrives meanwhile gets no answer of its own. A closed recording's
// failing upload is told once: the failures of the automatic retries that follow are not, until
// the recording's transfer succeeds or the user takes it up again.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/NotificationAuthorizationServicing.h"
#include "core/Uuid.h"
#include "state/AppEffectHandling.h"

namespace lw {

class NotificationAuthorizationEffectHandler final
    : public AppEffectHandling,
      public std::enable_shared_from_this<NotificationAuthorizationEffectHandler> {
 public:
  static std::shared_ptr<NotificationAuthorizationEffectHandler> make(
      asio::any_io_executor mainExecutor, std::shared_ptr<NotificationAuthorizationServicing> service);

  // Effects other than the five are ignored.
  void handle(const AppEffect& effect, const ServiceEventSender& send) override;

  // A transfer of the recording begins that no automatic retry started (the user's Retry, a new
  // recording's first upload, the finalization after its parts went up): its next failure is
  // told again.
  void transferTakenUp(const std::string& recordingID);

 private:
  NotificationAuthorizationEffectHandler(asio::any_io_executor mainExecutor,
                                         std::shared_ptr<NotificationAuthorizationServicing> service)
      : mainExecutor_(std::move(mainExecutor)), service_(std::move(service)) {}

  static asio::awaitable<void> request(std::weak_ptr<NotificationAuthorizationEffectHandler> handler,
                                       std::shared_ptr<NotificationAuthorizationServicing> service, Uuid operation,
                                       ServiceEventSender send);

  const asio::any_io_executor mainExecutor_;
  const std::shared_ptr<NotificationAuthorizationServicing> service_;
  std::optional<Uuid> requestOperation_;
  // Recordings whose failing streak the user has been told of.
  std::set<std::string, std::less<>> failuresTold_;
};

}  // namespace lw
