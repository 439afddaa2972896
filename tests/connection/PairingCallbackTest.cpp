#include "connection/PairingCallback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConnectionOutcome.h"

namespace lw {
namespace {

const std::string kState = "Zt3tYbQ2o1kq6H9cVn4e_Xw-8JmRaLpUfDgEhIsOc0y";  // 43 characters
const std::string kBase = "lumenwarden-companion://oauth/callback";

std::string parseOutcome(const std::string& url) {
  std::string code;
  std::string outcome = testing::outcomeOf(
      [&] { code = parsePairingCallback(url, kState, kPairingCallbackScheme); });
  return outcome == "ok" ? "code:" + code : outcome;
}

TEST(PairingCallbackTest, RecognisesOnlyTheCallbackRoute) {
  struct Case {
    std::string url;
    bool callback;
  };
  const std::vector<Case> cases = {
      {kBase, true},
      {kBase + "/", true},
      {kBase + "?state=x#fragment", true},
      {"LUMENWARDEN-COMPANION://OAuth/callback", true},
      {"lumenwarden-companion://oauth/%63allback", true},
      {"lumenwarden-companion://oauth:80/callback", true},
      {"other-app://oauth/callback", false},
      {"lumenwarden-companion:/oauth/callback", false},
      {"lumenwarden-companion://oauthx/callback", false},
      {"lumenwarden-companion://oauth.evil.example/callback", false},
      {"lumenwarden-companion://oauth/callback/more", false},
      {"lumenwarden-companion://oauth/Callback", false},
      {"lumenwarden-companion://oauth/", false},
      {"lumenwarden-companion://oauth/callback%zz", false},
      {"", false},
      {"oauth/callback", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPairingCallbackURL(c.url, kPairingCallbackScheme), c.callback) << c.url;
  }
}

TEST(PairingCallbackTest, ParsesTheCodeOrNamesWhatIsWrong) {
  const std::string state = "state=" + kState;
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kBase + "?" + state + "&code=abc123", "code:abc123"},
      {kBase + "?code=a%2Bb+c&" + state, "code:a+b+c"},
      {kBase + "?" + state + "&code=abc&lang=de&flag", "code:abc"},
      {"LUMENWARDEN-COMPANION://OAUTH/callback/?" + state + "&code=abc", "code:abc"},
      {kBase + "?" + state + "&code=abc#state=forged", "code:abc"},
      // Route.
      {"other-app://oauth/callback?" + state + "&code=abc", "callback_malformed"},
      {"lumenwarden-companion://oauthx/callback?" + state + "&code=abc", "callback_malformed"},
      {"lumenwarden-companion://oauth/callback/x?" + state + "&code=abc", "callback_malformed"},
      // Query shape.
      {kBase, "callback_malformed"},
      {kBase + "?", "callback_malformed"},
      {kBase + "?code=abc", "callback_malformed"},
      {kBase + "?" + state + "&" + state + "&code=abc", "callback_malformed"},
      {kBase + "?" + state + "&code=abc&code=abc", "callback_malformed"},
      {kBase + "?" + state + "&error=denied&error=denied", "callback_malformed"},
      {kBase + "?state=&code=abc", "callback_malformed"},
      {kBase + "?state&code=abc", "callback_malformed"},
      {kBase + "?" + state + "&code=", "callback_malformed"},
      {kBase + "?" + state + "&code", "callback_malformed"},
      {kBase + "?" + state, "callback_malformed"},
      {kBase + "?" + state + "&code=a%G1", "callback_malformed"},
      // State, compared before any error.
      {kBase + "?state=" + kState.substr(0, 42) + "X&code=abc", "callback_state_mismatch"},
      {kBase + "?state=" + kState + "y&code=abc", "callback_state_mismatch"},
      {kBase + "?state=" + kState.substr(1) + "&code=abc", "callback_state_mismatch"},
      {kBase + "?state=wrong&error=access_denied", "callback_state_mismatch"},
      // Error callbacks.
      {kBase + "?" + state + "&error=access_denied", "callback_denied"},
      {kBase + "?" + state + "&error=access_denied&code=abc", "callback_malformed"},
      {kBase + "?" + state + "&error=", "callback_malformed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseOutcome(c.url), c.expected) << c.url;
  }
}

TEST(PairingCallbackTest, ComparesStatesOverTheirWholeLength) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {kState, kState, true},
      {kState, kState.substr(0, 42) + "#", false},
      {"X" + kState.substr(1), kState, false},
      {kState, kState + std::string(1, '\0'), false},
      {std::string(1, '\0'), "", false},
      {"abc", "abd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constantTimeTextEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(constantTimeTextEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace lw
