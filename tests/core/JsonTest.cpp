/*
 * Pins down how JSON text is parsed strictly, read member by member and written in canonical form.
 * Parsing comes first and refuses bad syntax, duplicate keys, excess depth and excess size. An
 * ObjectMapper over the parsed value then holds back member faults while members are read, and
 * finish() throws one chosen by a fixed precedence, whereas an ObjectReader throws at the read
 * itself. Failures arrive as JsonError with a reason and a key, which the tables compare. The last
 * tests check exact output bytes and the values canonical() refuses.
 */
#include "core/Json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lw::json {
namespace {

using Reason = JsonError::Reason;

// A small record in the style of the system's records: exact key set, one optional member.
struct Sample {
  std::string name;
  std::int64_t count;
  std::optional<std::string> note;
};

// The braced initializer evaluates left to right, so members are read as name, count, note, and
// that order decides which member fault is reported. The sample is valid only once finish() has
// returned, because a faulty read does not throw by itself.
Sample decodeSample(std::string_view text, const Limits& limits = {}) {
  Value value = parseStrict(text, limits);
  ObjectMapper mapper(value);
  Sample sample{mapper.string("name"), mapper.integer("count"), mapper.optionalString("note")};
  mapper.finish();
  return sample;
}

// Gives exactly depth levels with an empty innermost array: 2 yields "[[]]".
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonTest, RefusesEachInputForItsReason) {
  struct Case {
    std::string text;
    Reason reason;
    // The member the error must name, also when it sits in a nested object; empty when the fault
    // belongs to the text as a whole.
    std::string key;
    Limits limits{};
  };
  // Neighbouring rows mark boundaries. 9007199254740992 is 2^53, one above the largest accepted
  // count. 18446744073709551615 still fits an unsigned 64-bit integer and is out of range, while
  // one more fits no 64-bit integer and is not an integer at all. An empty object lacks both
  // required keys and reports "count", the first in key order. 32 arrays inside the record make 33
  // levels. The oversize text is 22 bytes against a limit of 21. The byte c3 needs a continuation
  // byte, which 28 is not.
  const Case cases[] = {
      {R"({"name":"a","count":1,"name":"b"})", Reason::duplicateKey, "name"},
      {R"({"name":"a","count":1,"note":{"x":1,"x":1}})", Reason::duplicateKey, "x"},
      {R"({"name":"a","count":1,"extra":true})", Reason::unexpectedKey, "extra"},
      {R"({"name":"a","count":1,"zzz":null})", Reason::unexpectedKey, "zzz"},
      {R"({"name":"a"})", Reason::missingKey, "count"},
      {R"({})", Reason::missingKey, "count"},
      {R"({"name":"a","count":1.0})", Reason::notAnInteger, "count"},
      {R"({"name":"a","count":1e3})", Reason::notAnInteger, "count"},
      {R"({"name":"a","count":18446744073709551616})", Reason::notAnInteger, "count"},
      {R"({"name":"a","count":9007199254740992})", Reason::outOfRange, "count"},
      {R"({"name":"a","count":18446744073709551615})", Reason::outOfRange, "count"},
      {R"({"name":"a","count":-1})", Reason::outOfRange, "count"},
      {R"({"name":"a","count":"1"})", Reason::wrongType, "count"},
      {R"({"name":7,"count":1})", Reason::wrongType, "name"},
      {R"({"name":null,"count":1})", Reason::wrongType, "name"},
      {R"({"name":"a","count":1,"note":false})", Reason::wrongType, "note"},
      {R"([{"name":"a","count":1}])", Reason::notAnObject, ""},
      {R"({"name":"a","count":1,"note":)" + nestedArrays(32) + "}", Reason::tooDeep, ""},
      {R"({"name":"a","count":1})", Reason::oversize, "", Limits{.maxBytes = 21}},
      {R"({"name":"a","count":1} x)", Reason::syntax, ""},
      {R"({"name":"a","count":1)", Reason::syntax, ""},
      {R"({"name":"a",/*c*/"count":1})", Reason::syntax, ""},
      {R"({"name":"a","count":1e400})", Reason::syntax, ""},
      {"{\"name\":\"\xc3\x28\",\"count\":1}", Reason::syntax, ""},
      {"", Reason::syntax, ""},
  };
  for (const Case& c : cases) {
    try {
      decodeSample(c.text, c.limits);
      // Reached only when decoding returned normally, so a text that is wrongly accepted fails the
      // test instead of passing unnoticed.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.reason(), c.reason) << c.text << " -> " << error.what();
      EXPECT_EQ(error.key(), c.key) << c.text;
    }
  }
}

TEST(JsonTest, AcceptsValuesAtTheirLimits) {
  std::string text = R"({"count":9007199254740991,"name":"a/b","note":null})";
  // The size limit is inclusive: a text of exactly maxBytes is accepted.
  Sample sample = decodeSample(text, Limits{.maxBytes = text.size()});
  EXPECT_EQ(sample.count, kMaxSafeInteger);
  EXPECT_EQ(sample.name, "a/b");
  EXPECT_FALSE(sample.note.has_value());

  // The record object itself is one level, so 31 more levels fit the default of 32.
  EXPECT_NO_THROW(parseStrict(R"({"deep":)" + nestedArrays(31) + "}"));
  EXPECT_NO_THROW(parseStrict(nestedArrays(32)));
  // Negative zero counts as the integer 0 and so passes the lower bound that refuses -1. An empty
  // name is a valid string.
  EXPECT_EQ(decodeSample(R"({"name":"","count":-0})").count, 0);
}

TEST(JsonTest, ReaderDistinguishesAbsentNullAndWrongTypes) {
  Value value = parseStrict(
      R"({"flag":true,"gone":null,"items":[1],"inner":{},"n":-5,"text":"secret-value"})");
  ObjectReader reader(value);
  // A member holding null is present, so has() and isNull() are both true for it, while isNull()
  // is false for an absent key. The optional reads treat both as no value.
  EXPECT_TRUE(reader.has("gone"));
  EXPECT_TRUE(reader.isNull("gone"));
  EXPECT_FALSE(reader.isNull("absent"));
  EXPECT_FALSE(reader.optionalInteger("gone").has_value());
  EXPECT_FALSE(reader.optionalBoolean("absent").has_value());
  EXPECT_EQ(reader.optionalBoolean("flag"), true);
  EXPECT_EQ(reader.integer("n", -10, 10), -5);
  EXPECT_TRUE(reader.array("items").is_array());
  EXPECT_TRUE(reader.object("inner").is_object());

  try {
    reader.integer("text");
    ADD_FAILURE();
  } catch (const JsonError& error) {
    EXPECT_EQ(error.reason(), Reason::wrongType);
    // Errors name the member, never its value.
    EXPECT_EQ(std::string(error.what()).find("secret-value"), std::string::npos);
  }
  // Optional covers absence and null only; a member of another type still throws.
  EXPECT_THROW(reader.optionalString("flag"), JsonError);
  EXPECT_THROW(reader.object("items"), JsonError);
  // The mapper names the first absent key in key order, not in read order.
  ObjectMapper mapper(value);
  // All six present keys are named, so none is left over as unexpected. "b" and "a" are both
  // absent, and although "b" is named first, "a" is reported.
  for (const char* key : {"flag", "gone", "items", "inner", "n", "text", "b", "a"}) {
    mapper.later(key);
  }
  try {
    mapper.finish();
    ADD_FAILURE();
  } catch (const JsonError& error) {
    EXPECT_EQ(error.reason(), Reason::missingKey);
    EXPECT_EQ(error.key(), "a");
  }
}

TEST(JsonTest, MapperReportsKeySetFaultsBeforeMemberFaults) {
  // Stands for a record's own error type. It is unrelated to JsonError, so the catch clauses below
  // can tell which of the two was thrown.
  struct RecordFault {};
  struct Case {
    std::string text;
    std::optional<Reason> reason;  // none: the record's own key-set fault
    std::string key;
  };
  // Several rows hold two faults to show which wins. The second has the extra key "y" and lacks
  // "a", and the extra key is reported. In the fifth both members have the wrong type, and "b" is
  // reported because it is read first.
  const Case cases[] = {
      // An unread key comes first, then the first absent key in key order, then the first
      // member fault in read order.
      {R"({"b":"x","a":true,"z":1})", Reason::unexpectedKey, "z"},
      {R"({"b":"x","y":1})", Reason::unexpectedKey, "y"},
      {R"({"b":"x"})", Reason::missingKey, "a"},
      {R"({"c":1})", Reason::missingKey, "a"},
      {R"({"b":1,"a":"x"})", Reason::wrongType, "b"},
      {R"({"b":"x","a":1,"c":-1})", Reason::wrongType, "a"},
      {R"({"b":"x","a":true,"c":-1})", Reason::outOfRange, "c"},
      {R"({"b":"x","a":true,"c":1.5})", Reason::notAnInteger, "c"},
  };
  for (const Case& c : cases) {
    const Value value = parseStrict(c.text);
    ObjectMapper mapper(value);
    // The reads stand outside the try block because their faults are held until finish(). Reading
    // "b" before "a" keeps read order and key order apart.
    mapper.string("b");
    mapper.boolean("a");
    mapper.optionalInteger("c");
    try {
      mapper.finish();
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.reason(), c.reason) << c.text;
      EXPECT_EQ(error.key(), c.key) << c.text;
    }
    // A record with its own key-set error gets it for key-set faults only.
    const bool keySetFault = c.reason == Reason::unexpectedKey || c.reason == Reason::missingKey;
    try {
      // The same mapper is finished a second time, so the earlier throw must not have used up the
      // recorded faults.
      mapper.finish([] { throw RecordFault{}; });
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const RecordFault&) {
      EXPECT_TRUE(keySetFault) << c.text;
    } catch (const JsonError& error) {
      EXPECT_FALSE(keySetFault) << c.text;
      EXPECT_EQ(error.reason(), c.reason) << c.text;
    }
  }

  const Value value = parseStrict(R"({"b":"x","a":false,"other":1})");
  ObjectMapper mapper(value);
  EXPECT_EQ(mapper.string("b"), "x");
  EXPECT_FALSE(mapper.boolean("a"));
  EXPECT_EQ(mapper.optionalInteger("c"), std::nullopt);
  // "other" was not read. This variant tolerates it, while finish() on the same mapper then throws
  // because of it.
  EXPECT_NO_THROW(mapper.finishAllowingOtherKeys());
  EXPECT_THROW(mapper.finish(), JsonError);
  // A value that is not an object is refused by the constructor, before any read.
  EXPECT_THROW(ObjectMapper(parseStrict("[]")), JsonError);
}

TEST(JsonTest, CanonicalOutputByteForByte) {
  Value value = parseStrict(
      R"({"zeta":{"b":[3,{"y":null,"x":false}],"a":"https://example.com/a/b"},)"
      R"("alpha":-12,"Beta":18446744073709551615,"\u00e9t\u00e9":"caf\u00e9 \u2603",)"
      R"("ctl":"tab\there\nquote\"back\\slash\u0001\u007f","empty":{},"list":[]})");
  EXPECT_EQ(canonical(value),
            "{\"Beta\":18446744073709551615,\"alpha\":-12,"
            "\"ctl\":\"tab\\there\\nquote\\\"back\\\\slash\\u0001\x7f\","
            "\"empty\":{},\"list\":[],"
            "\"zeta\":{\"a\":\"https://example.com/a/b\",\"b\":[3,{\"x\":false,\"y\":null}]},"
            "\"\xc3\xa9t\xc3\xa9\":\"caf\xc3\xa9 \xe2\x98\x83\"}");

  // The canonical text reads back to the same value and is a fixed point.
  EXPECT_EQ(canonical(parseStrict(canonical(value))), canonical(value));

  // The finalize body's shape, as the server recomputes it.
  Value finalize = {{"timeline", {{"version", 1}, {"clock", "monotonic_relative_ns"}}},
                    {"protocol_version", 2},
                    {"parts", Value::array()},
                    {"partial_tracks", Value::array()},
                    {"gaps", Value::array()},
                    {"ended_at", "2026-12-16T08:02:48Z"}};
  // The members were listed with "timeline" first and "version" before "clock"; the output sorts
  // both levels, so the order of construction has no effect on the text.
  EXPECT_EQ(canonical(finalize),
            R"({"ended_at":"2026-12-16T08:02:48Z","gaps":[],"partial_tracks":[],"parts":[],)"
            R"("protocol_version":2,"timeline":{"clock":"monotonic_relative_ns","version":1}})");
}

TEST(JsonTest, CanonicalRefusesValuesWithoutACanonicalText) {
  // Returns Reason::syntax when canonical() does not throw. None of the checks below expects that
  // reason, so an accepted value fails its check.
  auto reasonOf = [](const Value& value) {
    try {
      canonical(value);
    } catch (const JsonError& error) {
      return error.reason();
    }
    return Reason::syntax;
  };
  EXPECT_EQ(reasonOf(Value{{"a", 1.5}}), Reason::invalidValue);
  // 2.0 is refused although it is whole: the stored number type decides, not the value.
  EXPECT_EQ(reasonOf(Value::array({1, 2.0})), Reason::invalidValue);
  EXPECT_EQ(reasonOf(Value{{"a", std::string("\xff")}}), Reason::invalidValue);
  // These bytes encode the surrogate U+D800, which UTF-8 forbids. Keys are checked as strictly as
  // string values.
  EXPECT_EQ(reasonOf(Value{{std::string("\xed\xa0\x80"), 1}}), Reason::invalidValue);
  EXPECT_EQ(reasonOf(Value::binary({1, 2})), Reason::invalidValue);
}

}  // namespace
}  // namespace lw::json
