#pragma once

// What shows the in-app sign-in page for IsolatedWebAuthenticationSession. Apart from the
// session, so that a presenter's toolkit code does not compile Asio.

#include <functional>
#include <optional>
#include <string>

#include "connection/DesktopCompanionClientError.h"

namespace lw {

// What the sheet ended with: the callback URL, or the failure the session reports.
struct IsolatedAuthenticationResult {
  std::string url;
  std::optional<DesktopCompanionClientError::Code> failure;
};

// Shows and dismisses the sign-in sheet. The completion may be called from any thread, once.
class IsolatedAuthenticationPresenting {
 public:
  using Completion = std::function<void(IsolatedAuthenticationResult)>;
  virtual ~IsolatedAuthenticationPresenting() = default;
  // True when the sheet is shown, or is on its way to the thread that shows it; false when it
  // cannot be, and then the completion is never called.
  virtual bool start(const std::string& url, const std::string& callbackScheme, Completion completion) = 0;
  // Dismisses the sheet, if any.
  virtual void cancel() = 0;
};

}  // namespace lw
