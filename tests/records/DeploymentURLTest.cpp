#include "records/DeploymentURL.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <regex>
#include <string>

namespace lw {
namespace {

using namespace std::string_literals;
using URLCode = DeploymentURLValidationError::Code;

std::optional<URLCode> refusalOf(const std::string& text, bool allowLoopbackHTTP) {
  try {
    DeploymentURL::validate(text, allowLoopbackHTTP);
  } catch (const DeploymentURLValidationError& error) {
    return error.code();
  }
  return std::nullopt;
}

TEST(DeploymentURLTest, AcceptsEachFormAsItsCanonicalText) {
  struct Case {
    std::string text;
    bool allowLoopbackHTTP;
    std::string canonical;
  };
  const Case cases[] = {
      {"https://example.com", false, "https://example.com/"},
      {"https://example.com/", false, "https://example.com/"},
      {"https://127.0.0.1", false, "https://127.0.0.1/"},
      {"https://127.0.0.1/", false, "https://127.0.0.1/"},
      {"HTTPS://Example.COM:8443/", false, "https://example.com:8443/"},
      {"https://example.com:65535", false, "https://example.com:65535/"},
      {"https://example.com:1", false, "https://example.com:1/"},
      {"https://example.com:443/", false, "https://example.com:443/"},
      {"https://example.com:0443", false, "https://example.com:443/"},
      {"https://my_host-1.example.org", false, "https://my_host-1.example.org/"},
      {"https://[2001:DB8::1]:8443/", false, "https://[2001:db8::1]:8443/"},
      {"https://[::ffff:192.0.2.1]", false, "https://[::ffff:192.0.2.1]/"},
      {"https://255.255.255.255:8443", false, "https://255.255.255.255:8443/"},
      {"https://10.0.0.1", false, "https://10.0.0.1/"},
      // A numeric label inside a name leaves it a name; only the last label makes an address.
      {"https://0x7f.example.com", false, "https://0x7f.example.com/"},
      {"https://1.2.3.example.com", false, "https://1.2.3.example.com/"},
      {"https://1e100.net", false, "https://1e100.net/"},
      {"https://deadbeef", false, "https://deadbeef/"},
      {"https://example.com", true, "https://example.com/"},
      {"http://localhost:8080", true, "http://localhost:8080/"},
      {"HTTP://LocalHost", true, "http://localhost/"},
      {"http://127.0.0.1/", true, "http://127.0.0.1/"},
      {"http://[::1]/", true, "http://[::1]/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DeploymentURL url = DeploymentURL::validate(c.text, c.allowLoopbackHTTP);
    EXPECT_EQ(url.value(), c.canonical);
    const DeploymentURL again = DeploymentURL::validate(url.value(), c.allowLoopbackHTTP);
    EXPECT_EQ(again, url);
    EXPECT_EQ(again.value(), c.canonical);
  }
}

TEST(DeploymentURLTest, RefusesEachFormWithTheFirstRuleItBreaks) {
  struct Case {
    std::string text;
    bool allowLoopbackHTTP;
    URLCode code;
  };
  const Case cases[] = {
      {"", false, URLCode::empty},
      {"", true, URLCode::empty},

      {" ", false, URLCode::whitespace},
      {"https://example.com/\n", false, URLCode::whitespace},
      {"\thttps://example.com/", false, URLCode::whitespace},
      {"https://example.com\r", false, URLCode::whitespace},
      {"https://example.com/\xC2\xA0", false, URLCode::whitespace},
      {"\xE2\x80\xA8https://example.com/", false, URLCode::whitespace},
      {"https://example.com/a\\b", false, URLCode::whitespace},
      {"https://evil.com\\@good.com/", false, URLCode::whitespace},
      {"\\\\server\\share", false, URLCode::whitespace},

      {"example.com", false, URLCode::malformed},
      {"localhost:8080", false, URLCode::malformed},
      {"https:example.com", false, URLCode::malformed},
      {"https:/example.com", false, URLCode::malformed},
      {"https://", false, URLCode::malformed},
      {"https:///", false, URLCode::malformed},
      {"https://:443/", false, URLCode::malformed},
      {"file:///etc/passwd", false, URLCode::malformed},
      {"1https://example.com/", false, URLCode::malformed},
      // User info, even empty, is malformed and never read as part of the host.
      {"https://user@example.com/", false, URLCode::malformed},
      {"https://:secret@example.com/", false, URLCode::malformed},
      {"https://user:secret@example.com/", false, URLCode::malformed},
      {"https://@example.com/", false, URLCode::malformed},
      {"https://good.com@evil.com/", false, URLCode::malformed},
      {"http://user@localhost/", true, URLCode::malformed},
      // Ports: digits only, 1 to 65,535, never empty.
      {"https://example.com:0/", false, URLCode::malformed},
      {"https://example.com:65536/", false, URLCode::malformed},
      {"https://example.com:99999999999999999999/", false, URLCode::malformed},
      {"https://example.com:-1/", false, URLCode::malformed},
      {"https://example.com:+1/", false, URLCode::malformed},
      {"https://example.com:/", false, URLCode::malformed},
      {"https://example.com:80:80/", false, URLCode::malformed},
      {"https://example.com:8o/", false, URLCode::malformed},
      // Hosts: unreserved characters in non-empty labels, or a bracketed IPv6 address.
      {"https://exa mple.com/", false, URLCode::malformed},
      {"https://exa\x01mple.com/", false, URLCode::malformed},
      {"https://exa\x7Fmple.com/", false, URLCode::malformed},
      {"https://exa\0mple.com/"s, false, URLCode::malformed},
      {"https://ex\xC3\xA4mple.com/", false, URLCode::malformed},
      {"https://example.com\xC2\xA0.evil/", false, URLCode::malformed},
      {"https://example.com./", false, URLCode::malformed},
      {"https://.example.com/", false, URLCode::malformed},
      {"https://a..b/", false, URLCode::malformed},
      {"https://exa!mple.com/", false, URLCode::malformed},
      {"https://example.com;evil.com/", false, URLCode::malformed},
      {"https://[::1/", false, URLCode::malformed},
      {"https://[]/", false, URLCode::malformed},
      {"https://[not-ipv6]/", false, URLCode::malformed},
      {"https://[v1.fe]/", false, URLCode::malformed},
      {"https://[::1]x/", false, URLCode::malformed},
      {"https://[::1]]/", false, URLCode::malformed},
      {"https://[1:2:3:4:5:6:7:8:9]/", false, URLCode::malformed},
      // Resolvers read these as 127.0.0.1 (or another address): a host that ends in a number
      // must be the dotted quad.
      {"https://127.1/", false, URLCode::malformed},
      {"https://2130706433/", false, URLCode::malformed},
      {"https://0x7f.1/", false, URLCode::malformed},
      {"https://0x7f000001/", false, URLCode::malformed},
      {"https://0177.0.0.1/", false, URLCode::malformed},
      {"https://127.0.0.01/", false, URLCode::malformed},
      {"https://127.0.0.0x1/", false, URLCode::malformed},
      {"https://256.0.0.1/", false, URLCode::malformed},
      {"https://1.2.3.4.5/", false, URLCode::malformed},
      {"https://example.123/", false, URLCode::malformed},
      {"https://example.0x/", false, URLCode::malformed},
      {"http://127.1/", true, URLCode::malformed},
      // Paths: only "" or "/".
      {"https://127.0.0.1/api", false, URLCode::malformed},
      {"https://example.com//", false, URLCode::malformed},
      {"https://example.com/.", false, URLCode::malformed},
      {"https://example.com/%zz", false, URLCode::malformed},
      {"https://example.com/%2", false, URLCode::malformed},
      {"https://example.com/a b", false, URLCode::malformed},
      {"http://localhost/api", true, URLCode::malformed},

      // A query or a fragment, even empty, comes before the scheme and the encoding checks.
      {"https://example.com/?", false, URLCode::queryOrFragment},
      {"https://example.com#", false, URLCode::queryOrFragment},
      {"https://example.com?a=1", false, URLCode::queryOrFragment},
      {"https://good.com#@evil.com/", false, URLCode::queryOrFragment},
      {"https://good.com?@evil.com/", false, URLCode::queryOrFragment},
      {"https://good.com#.evil.com", false, URLCode::queryOrFragment},
      {"ftp://example.com/path?x", false, URLCode::queryOrFragment},
      {"http://example.com/?x", false, URLCode::queryOrFragment},
      {"https://evil%40good/?x", false, URLCode::queryOrFragment},

      // A "%" anywhere in the host, and an encoded slash in the path, come before "http".
      {"https://evil%40good/", false, URLCode::unsafeEncoding},
      {"https://evil%40good.com", false, URLCode::unsafeEncoding},
      {"https://%65xample.com/", false, URLCode::unsafeEncoding},
      {"https://evil%2egood/", false, URLCode::unsafeEncoding},
      {"https://[fe80::1%25en0]/", false, URLCode::unsafeEncoding},
      {"http://[fe80::1%25lo]/", true, URLCode::unsafeEncoding},
      {"https://example.com/%2F", false, URLCode::unsafeEncoding},
      {"https://example.com/a%2fb", false, URLCode::unsafeEncoding},
      {"https://example.com/%252F", false, URLCode::unsafeEncoding},
      {"http://localhost/%2F", false, URLCode::unsafeEncoding},

      {"http://localhost:8080", false, URLCode::invalidLoopbackHTTP},
      {"http://127.0.0.1/", false, URLCode::invalidLoopbackHTTP},
      {"http://[::1]/", false, URLCode::invalidLoopbackHTTP},
      {"http://example.com", false, URLCode::invalidLoopbackHTTP},
      {"http://example.com/", true, URLCode::invalidLoopbackHTTP},
      {"http://localhost.evil.com/", true, URLCode::invalidLoopbackHTTP},
      {"http://127.0.0.2/", true, URLCode::invalidLoopbackHTTP},
      {"http://[0:0:0:0:0:0:0:1]/", true, URLCode::invalidLoopbackHTTP},
      {"http://example.com/path", false, URLCode::invalidLoopbackHTTP},

      // An unsupported scheme is reported before a non-root path.
      {"ftp://example.com/", false, URLCode::insecureTransport},
      {"ftp://example.com/path", false, URLCode::insecureTransport},
      {"wss://example.com", true, URLCode::insecureTransport},
      {"file://host/", false, URLCode::insecureTransport},
      {"https+x://example.com/", false, URLCode::insecureTransport},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalOf(c.text, c.allowLoopbackHTTP), c.code)
        << '"' << c.text << "\" allowLoopbackHTTP=" << c.allowLoopbackHTTP;
  }
}

TEST(DeploymentURLTest, ExposesTheCanonicalComponents) {
  const DeploymentURL loopback = DeploymentURL::validate("HTTP://LOCALHOST:8080", true);
  EXPECT_EQ(loopback.scheme(), "http");
  EXPECT_EQ(loopback.host(), "localhost");
  EXPECT_EQ(loopback.port(), 8080);

  const DeploymentURL ipv6 = DeploymentURL::validate("https://[::1]");
  EXPECT_EQ(ipv6.host(), "[::1]");
  EXPECT_EQ(ipv6.port(), std::nullopt);

  // Equal exactly when the canonical texts are: case and a trailing slash do not matter, an
  // explicit port does.
  EXPECT_EQ(DeploymentURL::validate("https://Example.com"),
            DeploymentURL::validate("https://example.com/"));
  EXPECT_NE(DeploymentURL::validate("https://example.com:443"),
            DeploymentURL::validate("https://example.com"));
}

TEST(DeploymentURLTest, RefusalNamesTheCaseButNeverTheText) {
  try {
    DeploymentURL::validate("https://alice:hunter2@example.com/");
    FAIL() << "accepted user info";
  } catch (const DeploymentURLValidationError& error) {
    EXPECT_EQ(error, DeploymentURLValidationError(URLCode::malformed));
    EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("malformed"), std::string::npos);
  }
}

// Whatever the input, an accepted address has the bare canonical shape (so no user info, path,
// query, fragment or escaped character rides along with the host) and validates to itself.
TEST(DeploymentURLTest, RandomTextNeverSmugglesAnythingPastTheCanonicalShape) {
  const std::array<std::string, 5> prefixes = {"https://", "HTTP://", "http://", "https:", ""};
  const std::array<std::string, 40> pieces = {
      "a",  "Z",  "0",   "9",    ".",    "-",    "_",         "~",         ":",   "@",
      "/",  "\\", "%",   "%2f",  "%40",  "%25",  "#",         "?",         "[",   "]",
      "::1", " ", "\t",  "\x01", "\xC3\xA4", "!", "+",        "$",         ";",   "=",
      "443", "65536", "0", "localhost", "127.0.0.1", "example.com", "\n", "%2e", "[::1]", "*"};
  const std::regex canonical(
      R"(^https?://([a-z0-9_~-]+(\.[a-z0-9_~-]+)*|\[[0-9a-f:.]+\])(:[1-9][0-9]{0,4})?/$)");

  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> prefix(0, prefixes.size() - 1);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 8);
  int accepted = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string text = prefixes[prefix(random)];
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    for (const bool allowLoopbackHTTP : {false, true}) {
      try {
        const DeploymentURL url = DeploymentURL::validate(text, allowLoopbackHTTP);
        ++accepted;
        ASSERT_TRUE(std::regex_match(url.value(), canonical)) << text << " -> " << url.value();
        ASSERT_EQ(DeploymentURL::validate(url.value(), allowLoopbackHTTP), url) << text;
        if (url.scheme() == "http") {
          ASSERT_TRUE(allowLoopbackHTTP) << text;
          const std::string& host = url.host();
          ASSERT_TRUE(host == "localhost" || host == "127.0.0.1" || host == "[::1]") << text;
        }
      } catch (const DeploymentURLValidationError&) {
      }
    }
  }
  // The generator must reach the accepting paths for the checks above to mean anything.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace lw
