/*
 * Runs one set of tests against two implementations of UserDefaults, one in memory and one on a
 * JSON file, so that both keep the same contract. A factory type builds the implementation, the
 * fixture holds it, and the tests reach it only through the base class. Each test gets its own
 * fixture and so starts with an empty store.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "core/JsonFileUserDefaults.h"
#include "support/InMemoryUserDefaults.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

struct InMemoryFactory {
  std::unique_ptr<UserDefaults> make() { return std::make_unique<test::InMemoryUserDefaults>(); }
};

// The factory owns the folder that its store is given, so it has to outlive the store.
struct JsonFileFactory {
  test::TempDirectory folder;
  std::unique_ptr<UserDefaults> make() {
    return std::make_unique<JsonFileUserDefaults>(
        folder.path() / "config", "defaults.json",
        Logger(std::make_shared<test::RecordingLogSink>(), "user-defaults"));
  }
};

template <typename Factory>
class UserDefaultsTest : public ::testing::Test {
 protected:
  // The order of these two members matters: defaults is built from factory, and is destroyed
  // before it, while the temporary folder still exists.
  Factory factory;
  std::unique_ptr<UserDefaults> defaults = factory.make();
};

using Implementations = ::testing::Types<InMemoryFactory, JsonFileFactory>;
TYPED_TEST_SUITE(UserDefaultsTest, Implementations);

TYPED_TEST(UserDefaultsTest, TypedReadsTellAbsentFromWrongType) {
  // The fixture is a template, so its members are found only through this->.
  UserDefaults& d = *this->defaults;
  EXPECT_TRUE(d.isEmpty());
  EXPECT_TRUE(d.boolean("onboarding.notificationAuthorizationDeferred").isAbsent());
  EXPECT_TRUE(d.integer("onboarding.schemaVersion").isAbsent());

  d.setBool("recordingAutomation.asksBeforeStart", false);
  d.setInteger("recordingAutomation.stopDelay", 300);
  // A whole number on purpose: 1.0 must stay a double and not read back as an integer.
  d.setDouble("ratio", 1.0);
  d.setString("presentation.language", "de-CH");
  EXPECT_FALSE(d.isEmpty());

  // A stored false is a found value, distinct from an absent key.
  EXPECT_EQ(d.boolean("recordingAutomation.asksBeforeStart"), DefaultsRead<bool>::found(false));
  EXPECT_EQ(d.integer("recordingAutomation.stopDelay"), DefaultsRead<std::int64_t>::found(300));
  EXPECT_EQ(d.doubleValue("ratio"), DefaultsRead<double>::found(1.0));
  EXPECT_EQ(d.string("presentation.language"), DefaultsRead<std::string>::found("de-CH"));

  // Types are strict: no reading across them.
  EXPECT_TRUE(d.integer("recordingAutomation.asksBeforeStart").isWrongType());
  EXPECT_TRUE(d.boolean("recordingAutomation.stopDelay").isWrongType());
  EXPECT_TRUE(d.doubleValue("recordingAutomation.stopDelay").isWrongType());
  EXPECT_TRUE(d.integer("ratio").isWrongType());
  EXPECT_TRUE(d.integer("presentation.language").isWrongType());
  // The fallback also covers a value of the wrong type, not just an absent key.
  EXPECT_EQ(d.integer("presentation.language").valueOr(60), 60);

  // A write replaces the type; remove makes the key absent again.
  d.setString("recordingAutomation.stopDelay", "300");
  EXPECT_TRUE(d.integer("recordingAutomation.stopDelay").isWrongType());
  d.remove("recordingAutomation.stopDelay");
  // Removing a key that was not stored is no error.
  d.remove("never.stored");
  EXPECT_TRUE(d.integer("recordingAutomation.stopDelay").isAbsent());
  EXPECT_EQ(d.object("presentation.language"), DefaultsValue(std::string("de-CH")));
}

TYPED_TEST(UserDefaultsTest, RefusesWhatNoImplementationCouldStore) {
  UserDefaults& d = *this->defaults;
  // JSON has no notation for NaN or infinity, so the store in memory has to refuse them as well.
  EXPECT_THROW(d.setDouble("x", std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(d.setDouble("x", std::numeric_limits<double>::infinity()), std::invalid_argument);
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. The next text
  // encodes U+D800, which UTF-8 forbids. Keys follow the same rule and must not be empty.
  EXPECT_THROW(d.setString("x", "\xc3\x28"), std::invalid_argument);
  EXPECT_THROW(d.setString("x", "\xed\xa0\x80"), std::invalid_argument);  // a surrogate
  EXPECT_THROW(d.setBool("", true), std::invalid_argument);
  EXPECT_THROW(d.setBool("\xff", true), std::invalid_argument);
  // The refused writes left nothing behind, not even the key.
  EXPECT_TRUE(d.isEmpty());
  d.setString("x", "Grüezi \xf0\x9f\x8e\x99");
  EXPECT_EQ(d.string("x").valueOr(""), "Grüezi \xf0\x9f\x8e\x99");
}

// Later entries win: stopDelay is set to 60 and then to 600 in the same batch, and 600 remains.
TYPED_TEST(UserDefaultsTest, ChangesOfSeveralKeysApplyInTheirOrder) {
  UserDefaults& d = *this->defaults;
  d.setBool("kept", true);
  d.setString("dropped", "old");
  d.apply(DefaultsChanges()
              .setInteger("recordingAutomation.stopDelay", 60)
              .setBool("kept", false)
              .remove("dropped")
              .setDouble("ratio", 0.5)
              .setInteger("recordingAutomation.stopDelay", 600));
  EXPECT_EQ(d.integer("recordingAutomation.stopDelay").value(), 600);
  EXPECT_EQ(d.boolean("kept").value(), false);
  EXPECT_TRUE(d.string("dropped").isAbsent());
  EXPECT_EQ(d.doubleValue("ratio").value(), 0.5);
  // An empty batch is accepted.
  d.apply(DefaultsChanges());

  // A bad entry is refused while the changes are built, before anything is stored.
  DefaultsChanges changes;
  // This entry is valid but the batch is not applied, so the stored value is still false at the
  // end.
  changes.setBool("kept", true);
  EXPECT_THROW(changes.setString("x", "\xc3\x28"), std::invalid_argument);
  EXPECT_THROW(changes.setDouble("x", std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(changes.remove(""), std::invalid_argument);
  EXPECT_EQ(d.boolean("kept").value(), false);
}

}  // namespace
}  // namespace lw
