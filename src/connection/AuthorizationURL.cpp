/*
 * Checks the URL from left to right: length and bytes first, then the scheme, then the host inside
 * the authority. The later steps can work on single bytes because the first has already refused
 * everything outside printable ASCII.
 */
#include "connection/AuthorizationURL.h"

#include <algorithm>
#include <cctype>

namespace lw {

bool isOpenableAuthorizationURL(std::string_view url) {
  if (url.empty() || url.size() > 8192) return false;
  // The backslash is refused because some URL parsers read it as a slash and would end the host at
  // a different place.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7f || c == '\\';
      })) {
    return false;
  }
  // Schemes ignore case, so HTTPS passes too.
  constexpr std::string_view kPrefix = "https://";
  if (url.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kPrefix[i]) return false;
  }
  std::string_view rest = url.substr(kPrefix.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // The host is what stands before an optional ":port"; a bracketed IPv6 literal keeps its colons.
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(0, close + 1);
  } else {
    // An authority of ":443" leaves an empty host here and is refused below.
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

}  // namespace lw
