/*
 * Holds the hex, Base64 and RFC 3339 conversions to tables of input and expected output. Decoders
 * and the parser return an optional, so refused input shows as no value, while empty hex or Base64
 * is a value without bytes. What an encoder or formatter writes is given back to its reader, which
 * ties the two directions together. Dates are 64-bit nanosecond counts from 1970, and the last two
 * tests work at the ends of that range, where rounding down can step outside it.
 */
#include "core/Text.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace lw::text {
namespace {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds expected dates from calendar fields without using the parser under test. Nothing is
// checked here: sys_days turns 30 February into a day in March, so pass a real date, and one well
// between 1677 and 2262 so that the nanosecond count fits.
WallDate dateOf(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  return WallDate{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss} +
         nanoseconds{ns};
}

TEST(TextTest, HexEncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hexString(Bytes{0x00, 0x9f, 0xab, 0xff}), "009fabff");
  EXPECT_EQ(hexString(Bytes{}), "");
  EXPECT_EQ(decodeHex("009FabfF"), (Bytes{0x00, 0x9f, 0xab, 0xff}));
  EXPECT_EQ(decodeHex(""), Bytes{});
  for (const char* bad : {"0", "abc", "0g", " 00", "0x00"}) {
    EXPECT_FALSE(decodeHex(bad).has_value()) << bad;
  }
  // A SHA-256 digest has 256 bits, four to a hex digit, hence exactly 64 characters.
  std::string digest(64, 'a');
  EXPECT_TRUE(isLowercaseSHA256Hex(digest));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(65, 'a')));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(63, 'a') + "g"));
}

TEST(TextTest, Base64Table) {
  // RFC 4648 test vectors, padded, unpadded and in the URL alphabet.
  struct Case {
    const char* plain;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    Bytes plain = bytesOf(c.plain);
    EXPECT_EQ(base64Encode(plain), c.padded);
    EXPECT_EQ(base64Encode(plain, false), c.unpadded);
    EXPECT_EQ(base64UrlEncode(plain), c.unpadded);
    // The standard decoder takes both forms, with padding and without; the URL decoder refuses the
    // padded one, as tested below.
    EXPECT_EQ(base64Decode(c.padded), plain) << c.padded;
    EXPECT_EQ(base64Decode(c.unpadded), plain) << c.unpadded;
    EXPECT_EQ(base64UrlDecode(c.unpadded), plain) << c.unpadded;
  }

  // The two alphabets differ in the last two letters.
  Bytes high{0xfb, 0xff, 0xbf};
  // The bits of fb ff bf split into the six-bit groups 62, 63, 62, 63, so the text consists of
  // just the letters in which the alphabets differ.
  EXPECT_EQ(base64Encode(high), "+/+/");
  EXPECT_EQ(base64UrlEncode(high), "-_-_");
  EXPECT_EQ(base64UrlDecode("-_-_"), high);

  // 32 random bytes, as in tokens: 43 characters, no padding.
  Bytes token(32);
  // Counts from 200 to 231, so each run uses the same bytes. Their 256 bits fill 42 letters and
  // leave 4 bits for a 43rd.
  std::iota(token.begin(), token.end(), std::uint8_t{200});
  std::string encoded = base64UrlEncode(token);
  EXPECT_EQ(encoded.size(), 43u);
  EXPECT_EQ(base64UrlDecode(encoded), token);

  // Zh== is refused though Zg== is valid: both would give the byte f, but h is 33, binary 100001,
  // and its last four bits belong to no byte and must be zero. Zm9= fails likewise on its last two
  // bits. Accepting them would let several texts stand for the same bytes.
  const char* refusedStandard[] = {"Z", "Zg=", "Zg===", "Z===", "====", "Zm9v Yg", "Zh==",
                                   "Zm9=", "-_-_", "Zm9vYg==Zg"};
  for (const char* bad : refusedStandard) EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  // A single letter carries 6 bits, too few for a byte. Padding, the standard alphabet and a
  // trailing newline are errors here too.
  const char* refusedUrl[] = {"Zg==", "+/+/", "Zh", "Z", "Zm9v\n"};
  for (const char* bad : refusedUrl) EXPECT_FALSE(base64UrlDecode(bad).has_value()) << bad;
}

// One nanosecond before 1970 must be written as 23:59:59 of the day before; a cast that cuts
// toward zero would give 00:00:00 on 1 January 1970.
TEST(TextTest, FormatsRfc3339TruncatingTowardThePast) {
  struct Case {
    WallDate date;
    const char* seconds;
    const char* milliseconds;
  };
  const Case cases[] = {
      {dateOf(2026, 12, 16, 8, 2, 48, 123'999'999), "2026-12-16T08:02:48Z",
       "2026-12-16T08:02:48.123Z"},
      {dateOf(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      // Before 1970 the count is negative; truncation still goes to the earlier instant.
      {WallDate{nanoseconds{-1}}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {dateOf(1969, 7, 20, 20, 17, 40, 500'000'000), "1969-07-20T20:17:40Z",
       "1969-07-20T20:17:40.500Z"},
      {dateOf(2024, 2, 29, 23, 59, 59, 999'999'999), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.999Z"},
      {dateOf(1900, 3, 1, 0, 0, 0, 1'000'000), "1900-03-01T00:00:00Z", "1900-03-01T00:00:00.001Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRfc3339Seconds(c.date), c.seconds);
    EXPECT_EQ(formatRfc3339Milliseconds(c.date), c.milliseconds);
    // The digits below a millisecond are not in the text, so the floored date comes back, not the
    // original.
    EXPECT_EQ(parseRfc3339(c.milliseconds), floor<milliseconds>(c.date));
  }
}

TEST(TextTest, ParsesRfc3339UtcAndRefusesEverythingElse) {
  struct Accepted {
    const char* text;
    WallDate date;
  };
  const Accepted accepted[] = {
      {"2024-05-01T09:30:00Z", dateOf(2024, 5, 1, 9, 30, 0)},
      {"2024-05-01T09:30:00.250Z", dateOf(2024, 5, 1, 9, 30, 0, 250'000'000)},
      {"2024-05-01T09:30:00.5Z", dateOf(2024, 5, 1, 9, 30, 0, 500'000'000)},
      {"2024-05-01T09:30:00.123456789Z", dateOf(2024, 5, 1, 9, 30, 0, 123'456'789)},
      {"2024-02-29T00:00:00Z", dateOf(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T23:59:59Z", dateOf(2000, 2, 29, 23, 59, 59)},
      {"1969-12-31T23:59:59.999Z", WallDate{milliseconds{-1}}},
  };
  for (const Accepted& a : accepted) EXPECT_EQ(parseRfc3339(a.text), a.date) << a.text;

  // Nothing is normalised: hour 24 does not become the next day. The years 1500 and 2300 are well
  // formed but lie beyond the roughly 292 years either side of 1970 that the count can reach.
  const char* refused[] = {
      "2023-02-29T00:00:00Z",        // not a leap year
      "1900-02-29T00:00:00Z",        // century, not a leap year
      "2024-04-31T00:00:00Z",        // April has 30 days
      "2024-13-01T00:00:00Z",        // month 13
      "2024-00-01T00:00:00Z",        // month 0
      "2024-05-00T00:00:00Z",        // day 0
      "2024-05-01T24:00:00Z",        // hour 24
      "2024-05-01T09:60:00Z",        // minute 60
      "2016-12-31T23:59:60Z",        // leap second
      "2024-05-01t09:30:00Z",        // lower-case t
      "2024-05-01T09:30:00z",        // lower-case z
      "2024-05-01 09:30:00Z",        // space for T
      "2024-05-01T09:30:00+00:00",   // offset
      "2024-05-01T09:30:00+00:00Z",  // offset and Z
      "2024-05-01T09:30:00",         // no zone
      "2024-5-01T09:30:00Z",         // missing digit
      "2024-05-01T9:30:00Z",         // missing digit
      "2024-05-01T09:30Z",           // no seconds
      "2024-05-01T09:30:00.Z",       // empty fraction
      "2024-05-01T09:30:00,250Z",    // comma fraction
      "2024-05-01T09:30:00.1234567890Z",  // finer than nanoseconds
      "2024-05-01T09:30:00.25aZ",
      "+024-05-01T09:30:00Z",
      "2024-05-01T09:30:00ZZ",
      "1500-01-01T00:00:00Z",        // outside what a WallDate holds
      "2300-01-01T00:00:00Z",
      "",
      "Z",
  };
  for (const char* text : refused) EXPECT_FALSE(parseRfc3339(text).has_value()) << text;
  // A valid date at the end of a longer text is not enough; the whole text must match.
  EXPECT_FALSE(parseRfc3339(std::string(44, '0') + "2024-05-01T09:30:00Z").has_value());
}

// What the formatters write for the first and last instants a WallDate holds reads back; only an
// instant beyond the 64-bit count is refused.
TEST(TextTest, Rfc3339ReadsBackTheEdgesOfTheDateRange) {
  using Limits = std::numeric_limits<std::int64_t>;
  const WallDate first{nanoseconds{Limits::min()}};
  const WallDate last{nanoseconds{Limits::max()}};
  // For each of these the floored millisecond still lies inside the range: first + 854 ms is
  // 00:12:43.999224192, written with .999.
  const WallDate readable[] = {
      last, last - milliseconds{500}, ceil<milliseconds>(first), first + milliseconds{854},
      ceil<seconds>(first), floor<seconds>(last)};
  for (const WallDate date : readable) {
    const std::string text = formatRfc3339Milliseconds(date);
    EXPECT_EQ(parseRfc3339(text), floor<milliseconds>(date)) << text;
  }
  EXPECT_EQ(parseRfc3339("2262-04-11T23:47:16.854775807Z"), last);
  EXPECT_EQ(parseRfc3339("1677-09-21T00:12:43.145224192Z"), first);
  EXPECT_EQ(parseRfc3339(formatRfc3339Seconds(last)), floor<seconds>(last));

  const char* beyond[] = {
      "2262-04-11T23:47:16.854775808Z",
      "2262-04-11T23:47:17Z",
      "1677-09-21T00:12:43.145224191Z",
      "1677-09-21T00:12:43.145Z",  // the milliseconds written for the first instant, floored past it
      "1677-09-21T00:12:42.999Z",
  };
  for (const char* text : beyond) EXPECT_FALSE(parseRfc3339(text).has_value()) << text;
}

// Within the first second of the range, truncation would write an instant before it: both
// formatters keep to the range there, so their text reads back, and never more than one unit
// away from the date.
TEST(TextTest, Rfc3339WritesOnlyWhatReadsBackAtEitherEndOfTheRange) {
  using Limits = std::numeric_limits<std::int64_t>;
  const WallDate first{nanoseconds{Limits::min()}};
  const WallDate last{nanoseconds{Limits::max()}};
  // Chosen around the points where rounding down leaves the range. The first instant ends in
  // 43.145224192 s: 775 microseconds later it is 43.145999192, whose millisecond .145 lies before
  // the range, while 776 microseconds later it is 43.146000192, and .146 lies inside.
  const WallDate dates[] = {first,
                            first + microseconds{775},
                            first + microseconds{776},
                            first + milliseconds{854},
                            ceil<seconds>(first) - nanoseconds{1},
                            ceil<seconds>(first),
                            floor<seconds>(last) - nanoseconds{1},
                            floor<seconds>(last),
                            last};
  struct Formatter {
    const char* name;
    std::string (*format)(WallDate);
    nanoseconds unit;
  };
  const Formatter formatters[] = {{"seconds", formatRfc3339Seconds, seconds{1}},
                                  {"milliseconds", formatRfc3339Milliseconds, milliseconds{1}}};
  for (const Formatter& formatter : formatters) {
    for (const WallDate date : dates) {
      const std::string text = formatter.format(date);
      SCOPED_TRACE(std::string(formatter.name) + " " + text);
      const std::optional<WallDate> read = parseRfc3339(text);
      ASSERT_TRUE(read.has_value());
      EXPECT_LT(abs(*read - date), formatter.unit);
      // Writing the date that was read gives the same text, so repeated saving and loading does
      // not drift.
      EXPECT_EQ(formatter.format(*read), text);
    }
  }
}

}  // namespace
}  // namespace lw::text
