#pragma once

// The sign-in page a deployment names for a pairing session is handed to the desktop's URL
// opener, which starts whatever program is registered for the URL's scheme. Only a plain web
// address may get there.

#include <string_view>

namespace lw {

// True for an absolute "https://host…" URL with a host and no user information, made of
// printable ASCII only (no space or control character).
bool isOpenableAuthorizationURL(std::string_view url);

}  // namespace lw
