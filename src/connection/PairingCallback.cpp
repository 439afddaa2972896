/*
 * Splits a sign-in callback URL by hand and takes the authorization code out of it. Recognition
 * and parsing share one front half: splitURL cuts the text into scheme, host, path and raw query,
 * and isCallbackRoute matches the first three. isPairingCallbackURL stops there, while
 * parsePairingCallback goes on to decode the query, group its items by name, compare the state and
 * then return the code or throw. No state is kept between calls, but the split query is a view, so
 * the caller's text must outlive it.
 */
#include "connection/PairingCallback.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "connection/DesktopCompanionClientError.h"

namespace lw {
namespace {

using Error = DesktopCompanionClientError;

[[noreturn]] void malformed() { throw Error(Error::Code::callbackMalformed); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lower);
  return result;
}

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Percent-decodes; "+" stays "+". A "%" without two hex digits, or a control character or
// space left raw, means the URL does not split into components.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The cast matters where char is signed: a raw UTF-8 byte such as 0xc3 would be negative there
    // and would pass for a control character.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    if (c != '%') {
      result.push_back(c);
      continue;
    }
    // Both digits must lie inside the text: in "%41" i is 0 and the size 3, so 4 * 16 + 1 gives
    // 65, "A", whereas "%4" has size 2 and is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    result.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return result;
}

struct CallbackURL {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, as written otherwise
  std::string path;    // percent-decoded
  // Views the text given to splitURL, still encoded. Absent means no "?", which differs from a "?"
  // with nothing after it.
  std::optional<std::string_view> query;
};

// scheme ":" "//" authority path ["?" query] ["#" fragment]; nullopt when the text does not
// split that way. The fragment is split off first, so a "#" can never hide in the query.
std::optional<CallbackURL> splitURL(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text.front()) ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                   isSchemeChar)) {
    return std::nullopt;
  }
  CallbackURL url;
  url.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view rawPath =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The host is what follows any user info and precedes any port.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // The last colon starts the port, and an empty port passes because all_of holds for an empty
  // range: "oauth:" and "oauth:80" both leave the host "oauth".
  if (const std::size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
    const std::string_view port = authority.substr(portColon + 1);
    if (!std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
    authority = authority.substr(0, portColon);
  }
  url.host = lowered(authority);
  std::optional<std::string> path = percentDecoded(rawPath);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  return url;
}

bool isCallbackRoute(const CallbackURL& url, std::string_view scheme) {
  // One trailing slash is dropped, so "/callback/" matches but "/callback//" does not. The path
  // was decoded before this and keeps its case.
  std::string_view path = url.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  return url.scheme == lowered(scheme) && url.host == "oauth" && path == "/callback";
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // absent when the item has no "="
};

// Splits at "&" and then at the first "=" of an item: "code=a=b" gives the value "a=b", and
// "a=1&&b" gives three items, the middle one with an empty name and no value.
std::vector<QueryItem> queryItems(std::string_view query) {
  std::vector<QueryItem> items;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t equals = item.find('=');
    std::optional<std::string> name = percentDecoded(item.substr(0, equals));
    if (!name) malformed();
    QueryItem decoded{std::move(*name), std::nullopt};
    if (equals != std::string_view::npos) {
      std::optional<std::string> value = percentDecoded(item.substr(equals + 1));
      if (!value) malformed();
      decoded.value = std::move(*value);
    }
    items.push_back(std::move(decoded));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

}  // namespace

bool constantTimeTextEqual(std::string_view a, std::string_view b) {
  const std::size_t length = std::max(a.size(), b.size());
  // Lengths count as a difference of their own; a missing byte reads as 0 with the position
  // still visited, so the loop's length never depends on where the texts differ.
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
    // Bits are set here and not cleared again, so later equal bytes cannot undo an early mismatch.
    // A trailing zero byte compares equal to a missing one, which is why unequal lengths start the
    // difference at 1.
    difference |= x ^ y;
  }
  return difference == 0;
}

bool isPairingCallbackURL(std::string_view url, std::string_view scheme) {
  const std::optional<CallbackURL> split = splitURL(url);
  return split && isCallbackRoute(*split, scheme);
}

std::string parsePairingCallback(std::string_view url, std::string_view expectedState,
                                 std::string_view scheme) {
  const std::optional<CallbackURL> split = splitURL(url);
  if (!split || !isCallbackRoute(*split, scheme) || !split->query || split->query->empty()) {
    malformed();
  }

  std::map<std::string, std::vector<std::optional<std::string>>> byName;
  for (QueryItem& item : queryItems(*split->query)) {
    byName[item.name].push_back(std::move(item.value));
  }
  // The outer optional tells whether the name occurs, the inner one whether it had a "=". A
  // repeated name is malformed, since choosing one of its values would be a guess; repeats of
  // names not asked for here are ignored.
  const auto single = [&](const std::string& name) -> std::optional<std::optional<std::string>> {
    const auto found = byName.find(name);
    if (found == byName.end()) return std::nullopt;
    if (found->second.size() != 1) malformed();
    return found->second.front();
  };

  const auto state = single("state");
  if (!state || !*state || (*state)->empty()) malformed();
  const auto codeItem = single("code");
  const auto errorItem = single("error");

  // The state first: a forged callback learns nothing, not even whether it carried an error.
  if (!constantTimeTextEqual(**state, expectedState)) {
    throw Error(Error::Code::callbackStateMismatch);
  }

  const std::optional<std::string> code = codeItem ? *codeItem : std::nullopt;
  const std::optional<std::string> error = errorItem ? *errorItem : std::nullopt;
  // With the optionals flattened, a bare "code" counts as no code, so "error=x&code" is a denial,
  // while "error=x&code=y" and an empty error are malformed.
  if (error) {
    if (code || error->empty()) malformed();
    throw Error(Error::Code::callbackDenied);
  }
  if (!code || code->empty()) malformed();
  return *code;
}

}  // namespace lw
