#include "records/DeploymentURL.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace lw {

using Code = DeploymentURLValidationError::Code;

std::string_view toString(Code code) {
  switch (code) {
    case Code::empty: return "empty";
    case Code::whitespace: return "whitespace";
    case Code::malformed: return "malformed";
    case Code::insecureTransport: return "insecure_transport";
    case Code::invalidLoopbackHTTP: return "invalid_loopback_http";
    case Code::credentials: return "credentials";
    case Code::queryOrFragment: return "query_or_fragment";
    case Code::unsafeEncoding: return "unsafe_encoding";
  }
  return "unknown";
}

// The message names the case only: the refused text may carry a user name or a password.
DeploymentURLValidationError::DeploymentURLValidationError(Code code)
    : std::runtime_error("deployment address: " + std::string(toString(code))), code_(code) {}

namespace {

[[noreturn]] void refuse(Code code) { throw DeploymentURLValidationError(code); }

// The UTF-8 forms of the Unicode white-space and line-break characters (categories Zs, Zl, Zp,
// tab, the C0 line breaks and NEL). Comparing encoded forms at either end needs no decoder and
// stays correct for text that is not valid UTF-8.
constexpr std::array<std::string_view, 25> kWhitespace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool hasWhitespaceAtAnEnd(std::string_view text) {
  return std::any_of(kWhitespace.begin(), kWhitespace.end(), [text](std::string_view space) {
    return text.starts_with(space) || text.ends_with(space);
  });
}

// Byte classes of RFC 3986, tested without <cctype> so that the locale has no say.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lower);
  return result;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// True when every byte is allowed, where `extra` lists what the component admits beyond the
// path characters (pchar), and every "%" starts a complete escape.
bool isEncodedComponent(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '@' &&
               extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Only for text that isEncodedComponent has accepted: every "%" has its two hex digits.
std::string percentDecoded(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      result.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

bool containsEncodedSlash(std::string_view text) {
  for (std::size_t at = text.find("%2"); at != std::string_view::npos;
       at = text.find("%2", at + 1)) {
    if (at + 2 < text.size() && lower(text[at + 2]) == 'f') return true;
  }
  return false;
}

// A registered name as DNS spells it: dot-separated non-empty labels of unreserved characters.
// Sub-delimiters, which RFC 3986 would admit, have no place in a host name and only widen what
// other URL parsers might read differently. A trailing dot is refused so that one deployment
// has one canonical address. "%" passes here and is refused later as an unsafe encoding.
bool isRegisteredName(std::string_view host) {
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) { return isUnreserved(c) || c == '%'; });
}

// A label an address parser reads as a number: decimal digits, or "0x" and hex digits.
bool isNumericLabel(std::string_view label) {
  if (label.starts_with("0x") || label.starts_with("0X")) {
    return std::all_of(label.begin() + 2, label.end(), isHexDigit);
  }
  return !label.empty() && std::all_of(label.begin(), label.end(), isDigit);
}

// Four decimal numbers 0 to 255 without leading zeros: the one spelling of an IPv4 address.
bool isCanonicalIPv4(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0; start <= host.size(); ++parts) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit) ||
        (part.size() > 1 && part.front() == '0') || std::stoi(std::string(part)) > 255) {
      return false;
    }
    start = end + 1;
  }
  return parts == 4;
}

// A host that ends in a numeric label is an IPv4 address to resolvers and browsers, which also
// read "127.1", "2130706433", "0x7f.1" and "0177.0.0.1" as 127.0.0.1. Only the dotted-quad
// spelling is taken, so an address cannot pass for a name and one deployment has one host text.
bool isAcceptedHostSpelling(std::string_view host) {
  const std::size_t lastDot = host.rfind('.');
  const std::string_view lastLabel =
      lastDot == std::string_view::npos ? host : host.substr(lastDot + 1);
  return !isNumericLabel(lastLabel) || isCanonicalIPv4(host);
}

// "[" IPv6 address [ "%" zone ] "]". A zone passes here and is refused later as an unsafe
// encoding; the address itself must be one that inet_pton reads.
bool isIPv6Literal(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inside = host.substr(1, host.size() - 2);
  const std::string_view address = inside.substr(0, inside.find('%'));
  const std::string_view zone = inside.substr(address.size());
  if (!std::all_of(zone.begin(), zone.end(), [](char c) { return isUnreserved(c) || c == '%'; })) {
    return false;
  }
  if (!std::all_of(address.begin(), address.end(),
                   [](char c) { return isHexDigit(c) || c == ':' || c == '.'; })) {
    return false;
  }
  in6_addr parsed{};
  return inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// Digits only ("+1", "-1" and an empty port are refused), 1 to 65,535. Leading zeros are read
// as the number they write.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

struct ParsedAddress {
  std::string_view scheme;
  std::string_view host;  // as written: never percent-decoded
  std::optional<std::uint16_t> port;
  std::string_view path;
  bool hasQueryOrFragment = false;
};

// Reads scheme "://" host [":" port] path ["?" query] ["#" fragment] in the order of RFC 3986.
// Anything else, user info included, is nullopt: the address is malformed. Query and fragment
// are split off first, so a "?" or "#" always ends the authority and can never hide a host.
std::optional<ParsedAddress> parseAddress(std::string_view text) {
  ParsedAddress parsed;

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text.front()) ||
      !std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) {
    return std::nullopt;
  }
  parsed.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!isEncodedComponent(rest.substr(hash + 1), "/?")) return std::nullopt;
    parsed.hasQueryOrFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    if (!isEncodedComponent(rest.substr(question + 1), "/?")) return std::nullopt;
    parsed.hasQueryOrFragment = true;
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parsed.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!isEncodedComponent(parsed.path, "/")) return std::nullopt;

  // Any "@" means user info, even an empty one; it is never read as part of the host.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::size_t hostEnd = 0;
  if (authority.starts_with('[')) {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
    parsed.host = authority.substr(0, hostEnd);
    if (!isIPv6Literal(parsed.host)) return std::nullopt;
  } else {
    hostEnd = std::min(authority.find(':'), authority.size());
    parsed.host = authority.substr(0, hostEnd);
    if (parsed.host.empty() || !isRegisteredName(parsed.host) ||
        !isAcceptedHostSpelling(parsed.host)) {
      return std::nullopt;
    }
  }

  const std::string_view afterHost = authority.substr(hostEnd);
  if (!afterHost.empty()) {
    if (afterHost.front() != ':') return std::nullopt;
    parsed.port = parsePort(afterHost.substr(1));
    if (!parsed.port) return std::nullopt;
  }
  return parsed;
}

bool isLoopbackHost(std::string_view comparisonHost) {
  return comparisonHost == "localhost" || comparisonHost == "127.0.0.1" || comparisonHost == "::1";
}

}  // namespace

DeploymentURL::DeploymentURL(std::string scheme, std::string host,
                             std::optional<std::uint16_t> port)
    : scheme_(std::move(scheme)), host_(std::move(host)), port_(port) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely on `string + "literal"` here.
  value_.append(scheme_).append("://").append(host_);
  if (port_) value_.append(":").append(std::to_string(*port_));
  value_.append("/");
}

DeploymentURL DeploymentURL::validate(std::string_view text, bool allowLoopbackHTTP) {
  if (text.empty()) refuse(Code::empty);
  if (hasWhitespaceAtAnEnd(text)) refuse(Code::whitespace);
  if (text.find('\\') != std::string_view::npos) refuse(Code::whitespace);

  const std::optional<ParsedAddress> parsed = parseAddress(text);
  if (!parsed) refuse(Code::malformed);

  std::string scheme = lowered(parsed->scheme);
  std::string host = lowered(parsed->host);
  std::string_view comparisonHost = host;
  if (host.front() == '[') comparisonHost = comparisonHost.substr(1, comparisonHost.size() - 2);

  if (parsed->hasQueryOrFragment) refuse(Code::queryOrFragment);
  // The host is checked as written: decoding it first would let "evil%40good" become
  // "evil@good", which reads as user "evil" at host "good".
  if (comparisonHost.find('%') != std::string_view::npos) refuse(Code::unsafeEncoding);
  // An encoded slash is refused as written and once decoded, so "/%2F" is caught as well as
  // "/%252F".
  if (containsEncodedSlash(parsed->path) || containsEncodedSlash(percentDecoded(parsed->path))) {
    refuse(Code::unsafeEncoding);
  }
  if (scheme == "http") {
    if (!allowLoopbackHTTP || !isLoopbackHost(comparisonHost)) refuse(Code::invalidLoopbackHTTP);
  } else if (scheme != "https") {
    refuse(Code::insecureTransport);
  }
  if (parsed->path != "" && parsed->path != "/") refuse(Code::malformed);

  return DeploymentURL(std::move(scheme), std::move(host), parsed->port);
}

std::optional<std::string> deploymentEndpoint(const DeploymentURL& deployment, std::string_view path) {
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  // The deployment address always ends in "/".
  std::string url = deployment.value();
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty()) continue;
    if (!first) url += '/';
    url += piece;
    first = false;
  }
  return url;
}

}  // namespace lw
