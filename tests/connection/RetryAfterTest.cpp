/*
 * Runs a table of header values through the parser and compares the delay in milliseconds, where
 * no value means the header is unusable.
 */
#include "connection/RetryAfter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lw {
namespace {

TEST(RetryAfterTest, ReadsWholeSecondsAndCapsAtFiveMinutes) {
  struct Row {
    std::optional<std::string> header;
    std::optional<std::int64_t> delay;
  };
  // The cap applies after parsing: the largest 64-bit number still parses and becomes 300000,
  // while one more overflows and yields nothing.
  const std::vector<Row> rows = {
      {"5", 5000},
      {"+5", 5000},
      {"0", 0},
      {"-0", 0},
      {"299", 299000},
      {"300", 300000},
      {"301", 300000},
      {"9223372036854775807", 300000},
      {"9223372036854775808", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"Wed, 16 Dec 2026 12:00:00 GMT", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(retryAfterMilliseconds(row.header), row.delay) << row.header.value_or("(absent)");
  }
}

}  // namespace
}  // namespace lw
