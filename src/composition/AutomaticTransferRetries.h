#pragma once

// Takes up a recording's transfer when its retry falls due, by the road of the user's Retry: the
// state machine hears the same intent, and moves the recording's row and asks for the transfer
// as it does for the button. Only while uploads are automatic; a row no longer waiting for a
// retry refuses the intent. The coordinator is made after the composition, so the shell attaches
// it. Core queue only.
//
// A transfer put off because the keyring did not answer is taken up the same way as soon as the
// keychain says it may answer again (its collection was unlocked), rather than when a timer
// next asks it: every row waiting for a retry is then due.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/Keychain.h"
#include "state/AppCoordinator.h"
#include "upload/RecordingLifecycleRules.h"

namespace lw {

class AutomaticTransferRetries : public std::enable_shared_from_this<AutomaticTransferRetries> {
 public:
  AutomaticTransferRetries() = default;
  ~AutomaticTransferRetries();
  AutomaticTransferRetries(const AutomaticTransferRetries&) = delete;
  AutomaticTransferRetries& operator=(const AutomaticTransferRetries&) = delete;

  void attach(std::weak_ptr<AppCoordinator> coordinator) { coordinator_ = std::move(coordinator); }
  void retryDue(const std::string& recordingID, RecordingLifecyclePhase phase);
  // True while the recording's due retry is before the state machine: the transfer it asks for
  // then is an automatic one, not the user's.
  bool retrying(const std::string& recordingID) const { return retrying_ == recordingID; }
  // Every row waiting for a retry of its upload or finalization, with nothing asked of the user,
  // is due now.
  void keyringMayAnswer();

  // Hears from the keychain when it may answer again, on `coreQueue`, for as long as this lives.
  // Once only; this must be owned by a shared_ptr.
  void watchKeychain(std::shared_ptr<Keychain> keychain, asio::any_io_executor coreQueue);

 private:
  std::weak_ptr<AppCoordinator> coordinator_;
  std::optional<std::string> retrying_;
  std::shared_ptr<Keychain> keychain_;
  std::uint64_t keychainObserver_ = 0;
};

}  // namespace lw
