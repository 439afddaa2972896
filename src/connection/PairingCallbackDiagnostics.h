#pragma once

// What happened to a sign-in callback on its way to the pairing flow, for the "pairing-callback"
// log category. Only the outcome's name is written: a callback's URL carries the authorization
// code and never reaches the log.

#include <memory>
#include <string_view>

#include "core/Log.h"

namespace lw {

enum class PairingCallbackDiagnostic {
  lifecycleCallbackReceived,
  lifecycleCallbackQueued,
  lifecycleCallbackDrained,
  lifecycleCallbackDuplicateIgnored,
  lifecycleCallbackRejectedRoute,
  lifecycleCallbackRejectedNoActivePairing,
  authorizationCallbackAccepted,
  authorizationCallbackRejectedRoute,
  authorizationCallbackRejectedState,
  tokenExchangeStarted,
  tokenExchangeSucceeded,
  tokenExchangeFailed,
};

// The case name ("lifecycleCallbackQueued").
std::string_view toString(PairingCallbackDiagnostic diagnostic);

class PairingCallbackDiagnosticsRecording {
 public:
  virtual ~PairingCallbackDiagnosticsRecording() = default;
  virtual void record(PairingCallbackDiagnostic diagnostic) = 0;
};

// Writes "pairing_callback outcome=<name>" at debug level under the category "pairing-callback".
// The process makes one and shares it.
class SystemPairingCallbackDiagnostics final : public PairingCallbackDiagnosticsRecording {
 public:
  explicit SystemPairingCallbackDiagnostics(std::shared_ptr<LogSink> sink);
  void record(PairingCallbackDiagnostic diagnostic) override;

 private:
  Logger log_;
};

}  // namespace lw
