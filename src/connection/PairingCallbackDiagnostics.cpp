/*
 * Turns pairing outcomes into fixed names and writes them to the log. record passes its argument
 * through toString, so the outcome text that reaches the logger comes from this table of literals
 * and not from a callback.
 */
#include "connection/PairingCallbackDiagnostics.h"

#include <utility>

#include "core/Check.h"

namespace lw {

// The views point at string literals and stay valid for the life of the program. With no default
// case, a compiler that checks enum switches can point out an enumerator missing here.
std::string_view toString(PairingCallbackDiagnostic diagnostic) {
  switch (diagnostic) {
    case PairingCallbackDiagnostic::lifecycleCallbackReceived:
      return "lifecycleCallbackReceived";
    case PairingCallbackDiagnostic::lifecycleCallbackQueued:
      return "lifecycleCallbackQueued";
    case PairingCallbackDiagnostic::lifecycleCallbackDrained:
      return "lifecycleCallbackDrained";
    case PairingCallbackDiagnostic::lifecycleCallbackDuplicateIgnored:
      return "lifecycleCallbackDuplicateIgnored";
    case PairingCallbackDiagnostic::lifecycleCallbackRejectedRoute:
      return "lifecycleCallbackRejectedRoute";
    case PairingCallbackDiagnostic::lifecycleCallbackRejectedNoActivePairing:
      return "lifecycleCallbackRejectedNoActivePairing";
    case PairingCallbackDiagnostic::authorizationCallbackAccepted:
      return "authorizationCallbackAccepted";
    case PairingCallbackDiagnostic::authorizationCallbackRejectedRoute:
      return "authorizationCallbackRejectedRoute";
    case PairingCallbackDiagnostic::authorizationCallbackRejectedState:
      return "authorizationCallbackRejectedState";
    case PairingCallbackDiagnostic::tokenExchangeStarted:
      return "tokenExchangeStarted";
    case PairingCallbackDiagnostic::tokenExchangeSucceeded:
      return "tokenExchangeSucceeded";
    case PairingCallbackDiagnostic::tokenExchangeFailed:
      return "tokenExchangeFailed";
  }
  // Control gets here just for a number that is no enumerator, such as one made by a cast.
  LW_UNREACHABLE("every diagnostic is listed above");
}

SystemPairingCallbackDiagnostics::SystemPairingCallbackDiagnostics(std::shared_ptr<LogSink> sink)
    : log_(std::move(sink), "pairing-callback") {}

void SystemPairingCallbackDiagnostics::record(PairingCallbackDiagnostic diagnostic) {
  log_.debug("pairing_callback outcome=%{public}s", PublicString(toString(diagnostic)));
}

}  // namespace lw
