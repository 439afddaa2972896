#include "composition/AutomaticTransferRetries.h"

namespace lw {

void AutomaticTransferRetries::retryDue(const std::string& recordingID, RecordingLifecyclePhase phase) {
  const std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!coordinator || coordinator->applicationHasTerminated()) return;
  if (!coordinator->state().recordingAutomationPreferences.uploadsAutomatically) return;
  const UserIntent intent = phase == RecordingLifecyclePhase::uploadMissingParts
                                ? UserIntent{intent::RetryBackgroundUpload{recordingID}}
                                : UserIntent{intent::RetryBackgroundFinalization{recordingID}};
  // The coordinator hands the transfer it asks for to the router before send returns.
  retrying_ = recordingID;
  coordinator->send(StateMachineInput{intent});
  retrying_.reset();
}

}  // namespace lw
