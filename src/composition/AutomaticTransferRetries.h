#pragma once

// Takes up a recording's transfer when its retry falls due, by the road of the user's Retry: the
// state machine hears the same intent, and moves the recording's row and asks for the transfer
// as it does for the button. Only while uploads are automatic; a row no longer waiting for a
// retry refuses the intent. The coordinator is made after the composition, so the shell attaches
// it. Core queue only.

#include <memory>
#include <optional>
#include <string>

#include "state/AppCoordinator.h"
#include "upload/RecordingLifecycleRules.h"

namespace lw {

class AutomaticTransferRetries {
 public:
  void attach(std::weak_ptr<AppCoordinator> coordinator) { coordinator_ = std::move(coordinator); }
  void retryDue(const std::string& recordingID, RecordingLifecyclePhase phase);
  // True while the recording's due retry is before the state machine: the transfer it asks for
  // then is an automatic one, not the user's.
  bool retrying(const std::string& recordingID) const { return retrying_ == recordingID; }

 private:
  std::weak_ptr<AppCoordinator> coordinator_;
  std::optional<std::string> retrying_;
};

}  // namespace lw
