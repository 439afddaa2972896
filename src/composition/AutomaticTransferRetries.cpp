#include "composition/AutomaticTransferRetries.h"

#include <asio/post.hpp>

#include <utility>
#include <vector>

namespace lw {

AutomaticTransferRetries::~AutomaticTransferRetries() {
  if (keychain_) keychain_->removeAvailabilityObserver(keychainObserver_);
}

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

void AutomaticTransferRetries::keyringMayAnswer() {
  const std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!coordinator || coordinator->applicationHasTerminated()) return;
  using Phase = BackgroundUploadWork::Phase;
  std::vector<std::pair<std::string, RecordingLifecyclePhase>> due;
  // The rows that waited for the keyring go first.
  for (const BackgroundUploadWork& row : coordinator->state().backgroundUploads) {
    if (row.phase == Phase::uploadAwaitingKeychain) {
      due.emplace_back(row.recordingID, RecordingLifecyclePhase::uploadMissingParts);
    }
  }
  for (const BackgroundUploadWork& row : coordinator->state().backgroundUploads) {
    // A row that needs the user stays as it is: the keyring was not what held it.
    if (row.actionErrorCode) continue;
    if (row.phase == Phase::uploadFailed) due.emplace_back(row.recordingID, RecordingLifecyclePhase::uploadMissingParts);
    if (row.phase == Phase::finalizationFailed) {
      due.emplace_back(row.recordingID, RecordingLifecyclePhase::finalizeAfterUpload);
    }
  }
  // Each intent changes the rows: they are sent once the rows were read.
  for (const auto& [recordingID, phase] : due) retryDue(recordingID, phase);
}

void AutomaticTransferRetries::watchKeychain(std::shared_ptr<Keychain> keychain, asio::any_io_executor coreQueue) {
  keychain_ = std::move(keychain);
  // The keychain calls from a thread of its own, and may call once more after the observer was
  // removed: the news is carried to the core queue, and goes nowhere once this is gone.
  keychainObserver_ = keychain_->addAvailabilityObserver([weak = weak_from_this(), coreQueue] {
    asio::post(coreQueue, [weak] {
      if (const std::shared_ptr<AutomaticTransferRetries> self = weak.lock()) self->keyringMayAnswer();
    });
  });
}

}  // namespace lw
