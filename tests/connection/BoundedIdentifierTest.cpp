/*
 * Pins the limits of two string checks with a table: identifiers take 8 to 128 bytes, codes 1 to
 * 128, both from the same alphabet.
 */
#include "connection/BoundedIdentifier.h"

#include <gtest/gtest.h>

#include <string>

namespace lw {
namespace {

TEST(BoundedIdentifierTest, CountsBytesAndAdmitsOnlyAsciiLettersDigitsUnderscoreAndHyphen) {
  struct Case {
    std::string text;
    bool identifier;
    bool code;
  };
  // The explicit length 9 keeps the embedded NUL from ending the string early. The split literal
  // stops the hex escape before "fgh", as f is itself a hex digit. Four two-byte letters make 8
  // bytes, so only their content can fail them.
  const Case cases[] = {
      {"", false, false},
      {"A", false, true},
      {"abcdefg", false, true},
      {"abcdefgh", true, true},
      {"Ab_cd-EF09", true, true},
      {std::string(128, 'z'), true, true},
      {std::string(129, 'z'), false, false},
      {"abc defgh", false, false},
      {"abc.defgh", false, false},
      {"abc/defgh", false, false},
      {"abc+defgh", false, false},
      {std::string("abcd\0efgh", 9), false, false},
      // Non-ASCII letters: every byte of the sequence is refused, and bytes are what count.
      {"abcd\xC3\xA9" "fgh", false, false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false, false},
      {"\xC3\xA9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBoundedIdentifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(isBoundedCode(c.text), c.code) << c.text;
  }
}

}  // namespace
}  // namespace lw
