#pragma once

// The deployment's answers to the sign-in's exchange and every refresh of an end-to-end run:
// tokens that outlive the real clock's now.

#include <string>

#include "support/deployment/FakeDeployment.h"

namespace lw::test {

inline void scriptLongLivedTokens(FakeDeployment& deployment) {
  const std::string tokens = R"({"access_token":"access.token-0001","access_token_expires_at":"2099-01-01T00:00:00Z",)"
                             R"("refresh_token":"refresh-token-0001","device_id":"device_0001",)"
                             R"("deployment_id":"deployment_0001","scopes":["recordings:write"]})";
  deployment.script("POST", "/api/v1/desktop/token", ScriptedAnswer{200, tokens, {}});
  for (int refresh = 0; refresh < 8; ++refresh) {
    deployment.script("POST", "/api/v1/desktop/token/refresh", ScriptedAnswer{200, tokens, {}});
  }
}

}  // namespace lw::test
