#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "spool/RecordingDurableOperationLedger.h"
#include "upload_api/DecodeOutcome.h"

namespace lw {
namespace {

using testing::decodeOutcome;
using testing::outcomeOf;
using Entry = RecordingDurableOperationState;
using Ledger = RecordingDurableOperationLedger;

const std::string kPartKey = "part_microphone_0_" + std::string(64, 'a');

Entry entry(const std::string& operation, std::optional<std::string> retryNotBefore = {},
            std::optional<std::string> code = {}) {
  return Entry::validated({"rec_00000001", operation, "KEY-" + operation + "-0000000000000000000"},
                          std::move(retryNotBefore), std::move(code));
}

std::vector<std::string> names(const Ledger& ledger) {
  std::vector<std::string> result;
  for (const Entry& e : ledger.entries()) result.push_back(e.identity().operation);
  return result;
}

std::vector<Entry> distinctEntries(std::size_t count) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back(entry("op_" + std::to_string(i)));
  return entries;
}

TEST(RecordingDurableOperationLedger, EntryRules) {
  auto validated = [](std::optional<std::string> retryNotBefore, std::optional<std::string> code) {
    return outcomeOf([&] { entry("create", retryNotBefore, code); });
  };
  EXPECT_EQ(validated("2024-05-01T09:30:00Z", "digest_conflict"), "ok");
  EXPECT_EQ(validated("2024-05-01T09:30:00.250Z", std::nullopt), "ok");
  EXPECT_EQ(validated("2024-05-01T09:30:00", std::nullopt), "invalidRequest");
  EXPECT_EQ(validated(std::nullopt, "x"), "ok");
  EXPECT_EQ(validated(std::nullopt, "v1.code_x-y"), "ok");
  EXPECT_EQ(validated(std::nullopt, std::string(128, 'c')), "ok");
  EXPECT_EQ(validated(std::nullopt, std::string(129, 'c')), "invalidRequest");
  EXPECT_EQ(validated(std::nullopt, "digest conflict"), "invalidRequest");
  EXPECT_EQ(validated(std::nullopt, ""), "invalidRequest");
}

TEST(RecordingDurableOperationLedger, UpsertReplacesTheEntryAndMovesItLast) {
  const Ledger ledger = Ledger::validated(
      {entry("create"), entry("finalize", "2024-05-01T09:30:00Z", "missing_parts"),
       entry(kPartKey)});
  const Entry fresh = entry("finalize");
  const Ledger updated = ledger.upserting(fresh);

  EXPECT_EQ(names(updated), (std::vector<std::string>{"create", kPartKey, "finalize"}));
  // The whole entry is replaced: the old retry time and code do not survive.
  EXPECT_EQ(updated.entry("finalize"), fresh);
  EXPECT_EQ(names(ledger), (std::vector<std::string>{"create", "finalize", kPartKey}));
  EXPECT_EQ(ledger.entry("finalize")->actionRequiredCode(), "missing_parts");

  EXPECT_EQ(names(Ledger().upserting(entry("reprocess"))), std::vector<std::string>{"reprocess"});
  EXPECT_FALSE(updated.entry("reprocess").has_value());
}

TEST(RecordingDurableOperationLedger, LimitsAndUniqueNames) {
  const Ledger full = Ledger::validated(distinctEntries(Ledger::kMaximumEntries));
  EXPECT_EQ(outcomeOf([] { Ledger::validated(distinctEntries(Ledger::kMaximumEntries + 1)); }),
            "invalidRequest");
  EXPECT_EQ(outcomeOf([&] { full.upserting(entry("one_more")); }), "invalidRequest");
  const Ledger replaced = full.upserting(entry("op_0", "2024-05-01T09:30:00Z"));
  EXPECT_EQ(replaced.entries().size(), Ledger::kMaximumEntries);
  EXPECT_EQ(replaced.entries().back().identity().operation, "op_0");

  EXPECT_EQ(outcomeOf([] {
              Ledger::validated({entry("create"), entry("finalize"), entry("create")});
            }),
            "invalidRequest");
}

TEST(RecordingDurableOperationLedger, RoundTripsAndIgnoresUnknownKeys) {
  const Ledger ledger = Ledger::validated(
      {entry("create"), entry("finalize", "2024-05-01T09:30:00Z", "device_revoked")});
  const json::Value document = records::toValue(ledger.toJson());
  EXPECT_EQ(Ledger::fromJson(document), ledger);
  EXPECT_FALSE(document["entries"][0].contains("retryNotBefore"));
  EXPECT_EQ(records::toValue(Ledger().toJson()), json::parseStrict(R"({"entries":[]})"));

  // Unknown keys anywhere are read past and dropped on the next write; nulls read as absent;
  // the stored identity is taken as it stands, even a key the validators would refuse.
  const Ledger read = Ledger::fromJson(json::parseStrict(R"({"entries":[{"identity":
      {"clientRecordingID":"rec_00000001","operation":"create","idempotencyKey":"short","note":1},
      "retryNotBefore":null,"actionRequiredCode":null,"comment":"hand edited"}],"version":3})"));
  ASSERT_EQ(read.entries().size(), 1u);
  EXPECT_EQ(read.entries()[0].identity().idempotencyKey, "short");
  EXPECT_EQ(records::toValue(read.toJson()),
            json::parseStrict(R"({"entries":[{"identity":{"clientRecordingID":"rec_00000001",
      "operation":"create","idempotencyKey":"short"}}]})"));
}

TEST(RecordingDurableOperationLedger, DecodingRefusals) {
  const std::string identity = R"("identity":{"clientRecordingID":"rec_00000001",
      "operation":"create","idempotencyKey":"KEY-create-0000000000000000000"})";
  EXPECT_EQ(decodeOutcome<Ledger>("{}"), "json.missingKey");
  EXPECT_EQ(decodeOutcome<Ledger>(R"({"entries":{}})"), "json.wrongType");
  EXPECT_EQ(decodeOutcome<Ledger>(R"({"entries":[{"retryNotBefore":"2024-05-01T09:30:00Z"}]})"),
            "json.missingKey");
  EXPECT_EQ(decodeOutcome<Ledger>(R"({"entries":[{"identity":{"operation":"create"}}]})"),
            "json.missingKey");
  EXPECT_EQ(decodeOutcome<Ledger>(R"({"entries":[{)" + identity + R"(,"retryNotBefore":5}]})"),
            "json.wrongType");
  EXPECT_EQ(decodeOutcome<Ledger>(R"({"entries":[{)" + identity +
                                  R"(,"actionRequiredCode":"needs action"}]})"),
            "invalidRequest");
  EXPECT_EQ(decodeOutcome<Ledger>(R"({"entries":[{)" + identity + "},{" + identity + "}]}"),
            "invalidRequest");
}

std::string storedOutcome(const std::string& text) {
  return outcomeOf([&] { Ledger::fromStoredJson(json::parseStrict(text)); });
}

TEST(RecordingDurableOperationLedger, ReadsTheOlderSingleEntryForm) {
  const Entry single = entry("finalize", "2024-05-01T09:30:00Z");
  const Ledger fromSingle = Ledger::fromStoredJson(records::toValue(single.toJson()));
  EXPECT_EQ(fromSingle.entries(), std::vector<Entry>{single});

  const Ledger ledger = Ledger::validated({entry("create"), single});
  EXPECT_EQ(Ledger::fromStoredJson(records::toValue(ledger.toJson())), ledger);
  EXPECT_EQ(Ledger::fromStoredJson(json::parseStrict(R"({"entries":[]})")), Ledger());

  // A file holding "entries" is a ledger even when it also holds an entry's keys.
  json::Value both = records::toValue(ledger.toJson());
  both["identity"] = records::toValue(entry("reprocess").identity().toJson());
  EXPECT_EQ(Ledger::fromStoredJson(both), ledger);

  // When both forms fail, the single-entry attempt's error is the one reported.
  const std::string duplicated =
      records::toValue(Ledger::validated({entry("create")}).toJson()).dump();
  const std::string twice = duplicated.substr(0, duplicated.size() - 2) + "," +
                            records::toValue(entry("create").toJson()).dump() + "]}";
  EXPECT_EQ(decodeOutcome<Ledger>(twice), "invalidRequest");
  EXPECT_EQ(storedOutcome(twice), "json.missingKey");
  EXPECT_EQ(storedOutcome(R"({"identity":{"clientRecordingID":"rec_00000001","operation":"create",
      "idempotencyKey":"KEY-create-0000000000000000000"},"retryNotBefore":"soon"})"),
            "invalidRequest");
  EXPECT_EQ(storedOutcome("[]"), "json.notAnObject");
}

}  // namespace
}  // namespace lw
