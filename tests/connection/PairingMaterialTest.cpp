/*
 * Pins the values drawn for a pairing and the session request built from them. A fixed vector
 * checks encoding and hashing, and the real random source shows lengths and alphabet. Two
 * substitute sources expose what real randomness hides: a seeded one makes the order of the draws
 * visible, and a failing one breaks at a chosen draw. The builder tests then check which request
 * fields get a default and which are passed through.
 */
#include "connection/PairingMaterial.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ConnectionOutcome.h"
#include "core/Text.h"
#include "support/SeededRandomSource.h"

namespace lw {
namespace {

// Looks for the first character outside the alphabet, so "=", "+" and "/" fail it. An empty string
// passes, which is why callers check the length as well.
bool isBase64UrlWithoutPadding(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// The worked example of RFC 7636, appendix B: 32 octets, their verifier, its S256 challenge.
TEST(PairingMaterialTest, ComputesTheS256ChallengeOfTheRfc7636Example) {
  const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                            125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                            191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The encoder's result is checked on its own first, so a wrong challenge below can be told apart
  // from a wrong verifier.
  const std::string verifier = text::base64UrlEncode(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(PairingMaterial::challengeFor(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PairingMaterialTest, DrawsStateAndVerifierFromTheSecureSource) {
  SecureRandomSource random;
  const PairingMaterial material = PairingMaterial::generate(random);
  // Unpadded base64url needs four characters for three bytes, rounded up: 32 bytes give 43
  // characters and 48 bytes give 64. The challenge encodes a 32-byte SHA-256 digest, hence 43
  // again.
  EXPECT_EQ(material.state.size(), 43U);
  EXPECT_EQ(material.verifier.size(), 64U);
  EXPECT_EQ(material.challenge.size(), 43U);
  for (const std::string* value : {&material.state, &material.verifier, &material.challenge}) {
    EXPECT_TRUE(isBase64UrlWithoutPadding(*value)) << *value;
  }
  EXPECT_EQ(material.challenge, PairingMaterial::challengeFor(material.verifier));
  // A second call must draw afresh; a state kept from the first call would fail here.
  EXPECT_NE(PairingMaterial::generate(random).state, material.state);
}

TEST(PairingMaterialTest, TakesTheStateBeforeTheVerifier) {
  test::SeededRandomSource seeded(7);
  // One 80-byte draw from an equal seed stands for the two draws in generate: bytes 0 to 31 must
  // become the state and bytes 32 to 79 the verifier. Swapping the draws would change both values.
  std::vector<std::uint8_t> expected(32 + 48);
  test::SeededRandomSource(7).fill(expected);
  const PairingMaterial material = PairingMaterial::generate(seeded);
  EXPECT_EQ(material.state, text::base64UrlEncode(std::span(expected).first(32)));
  EXPECT_EQ(material.verifier, text::base64UrlEncode(std::span(expected).subspan(32)));
}

// Serves a number of requests, then fails as a broken generator does.
class PairingFailingRandomSource final : public RandomSource {
 public:
  explicit PairingFailingRandomSource(int servedRequests) : served_(servedRequests) {}
  void fill(std::span<std::uint8_t> out) override {
    // The count is tested before it drops, so served_ = 1 fills the first request and throws on
    // the second.
    if (served_-- <= 0) throw std::runtime_error("no entropy");
    for (auto& byte : out) byte = 0x5a;
  }

 private:
  int served_;
};

TEST(PairingMaterialTest, AFailingSourceOnEitherDrawIsUnavailable) {
  // With 0 the draw for the state fails, with 1 the draw for the verifier.
  for (const int served : {0, 1}) {
    PairingFailingRandomSource random(served);
    EXPECT_EQ(testing::outcomeOf([&] { PairingMaterial::generate(random); }), "unavailable")
        << served;
  }
}

TEST(PairingSessionRequestBuilderTest, FillsProtocolTwoAndFallsBackWhereTheHostSaysNothing) {
  const PairingSessionRequest plain =
      makePairingSessionRequest("st", "ch", std::nullopt, std::nullopt,
                                PairingHostDescription{.appVersion = std::nullopt, .osVersion = "Linux 6.1.0", .deviceName = std::nullopt});
  // An absent app version becomes "0.1.0" and an absent device name "Linux", while the given OS
  // version is kept. Comparing the whole struct also proves that the two reconnect fields stay
  // absent.
  EXPECT_EQ(plain, (PairingSessionRequest{.protocolVersion = 2,
                                          .appVersion = "0.1.0",
                                          .osVersion = "Linux 6.1.0",
                                          .deviceName = "Linux",
                                          .pkceChallenge = "ch",
                                          .state = "st",
                                          .installationSecret = std::nullopt,
                                          .reconnectDeviceID = std::nullopt}));

  const PairingSessionRequest reconnect = makePairingSessionRequest(
      "st", "ch", std::string(43, 's'), "device_0123456789",
      PairingHostDescription{.appVersion = "1.2.3", .osVersion = "", .deviceName = "studio"});
  EXPECT_EQ(reconnect.appVersion, "1.2.3");
  EXPECT_EQ(reconnect.deviceName, "studio");
  EXPECT_EQ(reconnect.installationSecret, std::string(43, 's'));
  EXPECT_EQ(reconnect.reconnectDeviceID, "device_0123456789");
}

TEST(PairingSessionRequestBuilderTest, DescribesThisComputer) {
  const PairingHostDescription host = PairingHostDescription::system();
  EXPECT_FALSE(host.osVersion.empty());
  // Must be an ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(host.deviceName.has_value());
  EXPECT_FALSE(host.deviceName->empty());
}

}  // namespace
}  // namespace lw
