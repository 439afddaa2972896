#pragma once

// The sign-in callback: "<scheme>://oauth/callback?state=…&code=…", or "…&error=…" when the
// user or the server refused. Scheme and host compare without regard to case.

#include <string>
#include <string_view>

namespace lw {

// The scheme this application registers for its sign-in callbacks.
inline constexpr std::string_view kPairingCallbackScheme = "lumenwarden-companion";

// Whether a URL is a sign-in callback at all; query and fragment play no part. Never throws.
bool isPairingCallbackURL(std::string_view url, std::string_view scheme);

// The authorization code of a callback for `expectedState`. Throws DesktopCompanionClientError:
// callbackStateMismatch when the state differs (checked before any error the callback carries),
// callbackDenied for an error callback, callbackMalformed for anything else out of shape.
std::string parsePairingCallback(std::string_view url, std::string_view expectedState,
                                 std::string_view scheme);

// Equality of two texts in time that depends only on their lengths: every byte position up to
// the longer length is compared before the result is formed.
bool constantTimeTextEqual(std::string_view a, std::string_view b);

}  // namespace lw
