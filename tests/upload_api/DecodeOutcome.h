#pragma once

// Decoding outcomes as short texts, so that one table can show which rule refused an input:
// "ok", a RecordingUploadError case ("malformedResponse"), a spool error ("spool.invalidManifest")
// or a JSON reader error ("json.missingKey").

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"
#include "records/RecordingUploadError.h"
#include "spool/SpoolError.h"
#include "support/JsonReasonName.h"

namespace lw::testing {

inline std::string outcomeOf(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const RecordingUploadError& error) {
    return toString(error.errorCase());
  } catch (const SpoolError& error) {
    return "spool." + std::string(toString(error.errorCase()));
  } catch (const json::JsonError& error) {
    return "json." + jsonReasonName(error.reason());
  }
}

// Parses the text strictly, as every answer is read, and decodes it as Record.
template <class Record>
std::string decodeOutcome(std::string_view text) {
  return outcomeOf([&] { Record::fromJson(json::parseStrict(text)); });
}

template <class Record>
std::string decodeValueOutcome(const json::Value& value) {
  return decodeOutcome<Record>(value.dump());
}

// The same document with `key` named a second time, first in the object.
inline std::string withDuplicateKey(const json::Value& value, const std::string& key) {
  const std::string text = value.dump();
  return "{" + json::Value(key).dump() + ":" + value.at(key).dump() + "," + text.substr(1);
}

// One mutation of a valid document and the outcome it must give.
struct MutationCase {
  std::string name;
  std::function<void(json::Value&)> mutate;
  std::string expected;
};

template <class Record>
void expectOutcomes(const json::Value& valid, const std::vector<MutationCase>& cases) {
  for (const MutationCase& testCase : cases) {
    json::Value document = valid;
    testCase.mutate(document);
    EXPECT_EQ(decodeValueOutcome<Record>(document), testCase.expected) << testCase.name;
  }
}

}  // namespace lw::testing
