#pragma once

// Decoding outcomes of the claim records as short texts, so that one table shows which rule
// refused an input: "ok", a claim error case ("malformedResponse") or a JSON reader error
// ("json.missingKey").

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "association/AssociatedCaptureClaimError.h"
#include "core/Json.h"
#include "support/JsonReasonName.h"

namespace lw::test {

inline std::string claimOutcomeOf(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const AssociatedCaptureClaimError& error) {
    return toString(error.errorCase());
  } catch (const json::JsonError& error) {
    return "json." + testing::jsonReasonName(error.reason());
  }
}

// One change to a valid document and the outcome it must give.
struct Mutation {
  std::string name;
  std::function<void(json::Value&)> mutate;
  std::string expected;
};

// Each document goes through the text form, as an answer does.
template <class Record>
void expectDecodeOutcomes(const json::Value& valid, const std::vector<Mutation>& mutations) {
  for (const Mutation& mutation : mutations) {
    json::Value document = valid;
    mutation.mutate(document);
    const std::string text = document.dump();
    EXPECT_EQ(claimOutcomeOf([&] { Record::fromJson(json::parseStrict(text)); }), mutation.expected)
        << mutation.name;
  }
}

}  // namespace lw::test
