#include "app/LifecycleCallbackRouter.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "connection/PairingCallback.h"
#include "state/AppCoordinator.h"
#include "state/ExternalURLHandling.h"

namespace lw {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Whitespace and control characters never belong to a URL.
bool isURLText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<std::string_view> urlScheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  bool valid = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
  if (!valid) return std::nullopt;
  return scheme;
}

LifecycleCallbackRouter::LifecycleCallbackRouter(std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics)
    : diagnostics_(std::move(diagnostics)) {}

void LifecycleCallbackRouter::attach(std::weak_ptr<AppCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
  drainPendingCallbacks();
}

void LifecycleCallbackRouter::handOver(AppCoordinator& coordinator, const std::string& url) {
  if (coordinator.applicationHasTerminated()) return;
  if (auto* handler = dynamic_cast<ExternalURLHandling*>(&coordinator.effectHandler())) {
    handler->handleExternalURL(url, coordinator.sendCallback());
  }
}

void LifecycleCallbackRouter::route(const std::string& url) {
  diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackReceived);
  std::optional<std::string_view> scheme = urlScheme(url);
  if (!scheme || !equalIgnoringCase(*scheme, kPairingCallbackScheme)) {
    diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackRejectedRoute);
    return;
  }
  std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!isPairingCallbackURL(url, kPairingCallbackScheme)) {
    if (coordinator) {
      handOver(*coordinator, url);
    } else {
      diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackRejectedRoute);
    }
    return;
  }

  crypto::Sha256Digest fingerprint = crypto::sha256(std::string_view(url));
  if (std::find(recentCallbackFingerprints_.begin(), recentCallbackFingerprints_.end(), fingerprint) !=
      recentCallbackFingerprints_.end()) {
    diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackDuplicateIgnored);
    return;
  }
  if (recentCallbackFingerprints_.size() >= kRecentCallbackLimit) recentCallbackFingerprints_.pop_front();
  recentCallbackFingerprints_.push_back(fingerprint);

  if (coordinator) {
    handOver(*coordinator, url);
    return;
  }
  if (pendingCallbacks_.size() >= kCallbackQueueLimit) pendingCallbacks_.pop_front();
  pendingCallbacks_.push_back(url);
  diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackQueued);
}

void LifecycleCallbackRouter::drainPendingCallbacks() {
  std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!coordinator || pendingCallbacks_.empty()) return;
  std::deque<std::string> taken = std::exchange(pendingCallbacks_, {});
  for (const std::string& url : taken) {
    diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackDrained);
    handOver(*coordinator, url);
  }
}

void LifecycleCallbackRouter::routeOpenedURLs(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) route(url);
}

void LifecycleCallbackRouter::routeHandedOverText(std::optional<std::string_view> text) {
  if (!text || text->empty() || !isURLText(*text) || !urlScheme(*text)) {
    diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackRejectedRoute);
    return;
  }
  route(std::string(*text));
}

}  // namespace lw
