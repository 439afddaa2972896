// The device-session broker over the real refresh coordinator, an in-memory keychain and a
// pairing client that answers when the test says: when a token is renewed, when a session is
// dropped, and which generation may install or clear one.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"
#include "connection/DeviceSessionBroker.h"
#include "support/SeededRandomSource.h"
#include "support/async/ManualClock.h"

namespace lw::test {
namespace {

using Code = DesktopCompanionClientError::Code;
using std::chrono::seconds;

StoredCredential brokerCredential() { return pairedCredential(); }

class DeviceSessionBrokerTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the keychain already exists. A refresh needs a stored
  // credential, and a test that wants none has to delete this one.
  DeviceSessionBrokerTest() { storeCredential(*keychain, brokerCredential()); }

  // A session of the stored credential's device whose token has `left` to live.
  ActiveDeviceSession sessionFor(seconds left, std::string token = "access-0001",
                                 std::string deviceID = "device_0001") const {
    // The expiry is counted from the manual clock, which these tests never move, so a session made
    // later with the same arguments equals an earlier one. The protocol version keeps its default,
    // which the broker accepts.
    return ActiveDeviceSession{
        .accessToken = std::move(token),
        .accessTokenExpiresAt = clock->wallNow() + left,
        .deployment = DeploymentURL::validate("https://lumen.example.com/"),
        .deviceID = std::move(deviceID),
        .deploymentID = DeploymentID{"deployment_0001"},
    };
  }

  // A successful answer to a refresh, valid for one hour. The device id must be that of the stored
  // credential for the answer to be accepted; passing another one produces an identity mismatch.
  TokenPair renewal(std::string deviceID = "device_0001") const {
    TokenPair pair;
    pair.accessToken = "access-0002";
    pair.accessTokenExpiresAt = clock->wallNow() + std::chrono::hours(1);
    pair.refreshToken = "refresh-0002";
    pair.deviceID = std::move(deviceID);
    pair.deploymentID = DeploymentID{"deployment_0001"};
    return pair;
  }

  // The published session of generation 1.
  void publish(const ActiveDeviceSession& session) {
    // A new broker accepts generation 0 only, so generation 1 has to be announced before a session
    // can be published for it. Calling this again in a loop is fine: the second advance to 1
    // changes nothing, and the publish replaces whatever session was cached or dropped. A failed
    // ASSERT_EQ leaves this helper only, not the test that called it.
    runToEnd(context, broker.advanceGeneration(1));
    ASSERT_EQ(runToEnd(context, broker.publish(session, 1)), 1U);
  }

  std::optional<ActiveDeviceSession> current() { return runToEnd(context, broker.currentSession()); }

  asio::io_context context;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  std::shared_ptr<FakeRefreshAPI> api = std::make_shared<FakeRefreshAPI>(keychain);
  // The credential store inside works on the same keychain that the tests seed and read. The
  // random source has a fixed seed, so each run draws the same values.
  std::shared_ptr<DeviceSessionRefreshCoordinator> coordinator = std::make_shared<DeviceSessionRefreshCoordinator>(
      makeStrand(context.get_executor()), api,
      std::make_shared<SecretServiceCredentialStore>(context.get_executor(), keychain),
      std::make_shared<SeededRandomSource>(3));
  // Declared last because it is built from the context, coordinator and clock above.
  DeviceSessionBroker broker{makeStrand(context.get_executor()), coordinator, clock};
};

// A token is renewed when its remaining life is no longer than the time asked for, so 30 seconds
// left with 30 asked refreshes and 31 does not. A negative request counts as 0; otherwise a token
// that expired 1 second ago would satisfy a request for -5. Refusal of the cached token forces a
// refresh however long it has left. Refusal of any other token means the cached one is newer, so
// it is handed out even though its expiry is 1000 seconds past.
TEST_F(DeviceSessionBrokerTest, RenewsExactlyTheTokensThatDoNotStayValidLongEnough) {
  struct Case {
    const char* name;
    seconds left;
    double minimumValidity;
    // The access token the caller was refused with, compared with the cached one; empty when
    // nothing was refused.
    std::optional<std::string> rejected;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"100 s left, 30 asked", seconds(100), 30, std::nullopt, false},
      {"100 s left, 120 asked", seconds(100), 120, std::nullopt, true},
      {"30 s left, 30 asked", seconds(30), 30, std::nullopt, true},
      {"31 s left, 30 asked", seconds(31), 30, std::nullopt, false},
      {"expired 1 s ago, 0 asked", seconds(-1), 0, std::nullopt, true},
      {"expired 1 s ago, -5 asked", seconds(-1), -5, std::nullopt, true},
      {"expires now, 0 asked", seconds(0), 0, std::nullopt, true},
      {"1 s left, 0 asked", seconds(1), 0, std::nullopt, false},
      {"1 s left, -5 asked", seconds(1), -5, std::nullopt, false},
      {"the cached token refused", seconds(100), 30, "access-0001", true},
      {"another token refused, cached one expired", seconds(-1000), 30, "access-0000", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The fake keeps the requests of all rounds, so only the growth since this point says
    // something about the current case.
    const std::size_t requestsBefore = api->requests.size();
    const ActiveDeviceSession cached = sessionFor(test.left);
    publish(cached);
    auto asked = start(context, broker.session(test.minimumValidity, test.rejected));
    runReady(context);
    // A token that is still good must be returned without waiting for any answer from the API.
    if (!test.refreshes) {
      ASSERT_TRUE(asked.done());
      EXPECT_EQ(asked.get(), cached);
      EXPECT_EQ(api->requests.size(), requestsBefore);
      continue;
    }
    ASSERT_EQ(api->requests.size(), requestsBefore + 1);
    api->answer(renewal());
    runReady(context);
    // A renewal changes only the token and its expiry. The address, device, deployment id and
    // protocol version carry over from the cached session.
    ActiveDeviceSession expected = cached;
    expected.accessToken = "access-0002";
    expected.accessTokenExpiresAt = renewal().accessTokenExpiresAt;
    EXPECT_EQ(asked.get(), expected);
    EXPECT_EQ(current(), expected) << "the renewed session is the cached one now";
    // Puts the original credential back, so the next round does not depend on what this refresh
    // left in the keychain.
    storeCredential(*keychain, brokerCredential());
  }
}

TEST_F(DeviceSessionBrokerTest, ConcurrentCallersShareOneRefreshAndOneRenewedSession) {
  // With 5 seconds left and 30 asked, each of the ten callers needs a renewal. They must all join
  // the request already under way, because only one answer is given.
  publish(sessionFor(seconds(5)));
  std::vector<Started<ActiveDeviceSession>> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(start(context, broker.session(30, std::nullopt)));
  runReady(context);
  ASSERT_EQ(api->requests.size(), 1U);
  api->answer(renewal());
  runReady(context);
  for (auto& caller : callers) EXPECT_EQ(caller.get().accessToken, "access-0002");
}

// What matters is whether the device can still recover. Where the credential is gone, the session
// goes too and the next step is a new pairing. Where the server merely failed or refused, both
// stay so that a later call can try again.
TEST_F(DeviceSessionBrokerTest, RefreshesThatEndTheDeviceDropTheSessionOthersKeepIt) {
  struct Case {
    const char* name;
    // The second argument is a token pair for device_0002. Only the row about another device uses
    // it; the others fail with a code.
    std::function<void(FakeRefreshAPI&, const TokenPair&)> serverSays;
    const char* outcome;
    bool sessionKept;
    bool credentialKept;
  };
  const std::vector<Case> cases = {
      {"revoked", [](FakeRefreshAPI& a, const TokenPair&) { a.fail(Code::revoked); }, "revoked", false, false},
      {"recovery expired", [](FakeRefreshAPI& a, const TokenPair&) { a.fail(Code::recoveryExpired); },
       "recovery_expired", false, false},
      // An answer for another device is as final as a revocation: the credential is gone, and so
      // is the session that rested on it.
      {"another device", [](FakeRefreshAPI& a, const TokenPair& other) { a.answer(other); },
       "deployment_identity_mismatch", false, false},
      {"server unavailable", [](FakeRefreshAPI& a, const TokenPair&) { a.fail(Code::temporaryUnavailable); },
       "temporary_unavailable", true, true},
      {"server refused", [](FakeRefreshAPI& a, const TokenPair&) { a.fail(Code::serverRejected); },
       "server_rejected", true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Earlier rows delete the credential, so each one stores it anew.
    storeCredential(*keychain, brokerCredential());
    const ActiveDeviceSession cached = sessionFor(seconds(-1));
    publish(cached);
    auto asked = start(context, broker.session(30, std::nullopt));
    runReady(context);
    test.serverSays(*api, renewal("device_0002"));
    runReady(context);
    EXPECT_EQ(asked.outcome(), test.outcome);
    // A kept session is still the expired one: currentSession returns what is cached without
    // looking at its expiry.
    EXPECT_EQ(current(), test.sessionKept ? std::optional(cached) : std::nullopt);
    EXPECT_EQ(runToEnd(context, broker.activeGeneration()), test.sessionKept ? std::optional<std::uint64_t>(1) : std::nullopt);
    EXPECT_EQ(storedCredential(*keychain).has_value(), test.credentialKept);
  }
}

TEST_F(DeviceSessionBrokerTest, NoCredentialLeftDropsTheSession) {
  (void)keychain->items.deleteItem(kCredentialService, kCredentialAccount);
  // The session has to be expired. One with time left would be handed out without a look at the
  // credential, and its absence would go unnoticed.
  publish(sessionFor(seconds(-1)));
  EXPECT_EQ(outcomeOf(context, broker.session(30, std::nullopt)), "credential_upgrade_required");
  EXPECT_EQ(current(), std::nullopt);
}

TEST_F(DeviceSessionBrokerTest, NoUsableSessionIsAnUpgradeWithoutARefresh) {
  // The keychain does hold a credential here, yet without a cached session the broker does not
  // start a refresh from it.
  EXPECT_EQ(outcomeOf(context, broker.session(30, std::nullopt)), "credential_upgrade_required");
  ActiveDeviceSession oldProtocol = sessionFor(seconds(100));
  oldProtocol.protocolVersion = 1;
  // The helper's check on the returned generation still passes, because publish reports the
  // accepted generation, 1, even though this session is never handed out.
  publish(oldProtocol);
  EXPECT_EQ(current(), std::nullopt) << "only protocol 2 is handed out";
  EXPECT_EQ(outcomeOf(context, broker.session(30, std::nullopt)), "credential_upgrade_required");
  EXPECT_TRUE(api->requests.empty());

  // A session given to the constructor must pass the same protocol check as a published one.
  DeviceSessionBroker constructed{makeStrand(context.get_executor()), coordinator, clock, oldProtocol};
  EXPECT_EQ(runToEnd(context, constructed.currentSession()), std::nullopt);
}

// A refresh can succeed and still come too late. The broker must look again after the wait and
// install the result only if the session it started from still counts; the caller otherwise gets
// credential_upgrade_required, not the new token.
TEST_F(DeviceSessionBrokerTest, ALifetimeThatEndsDuringTheRefreshGetsNothingInstalled) {
  enum class Meanwhile { newPairing, disconnect, anotherDevicePublished };
  for (const Meanwhile meanwhile : {Meanwhile::newPairing, Meanwhile::disconnect, Meanwhile::anotherDevicePublished}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    // Each round has its own broker, starting again at generation 0, while the coordinator, API
    // and keychain are shared between rounds.
    DeviceSessionBroker fresh{makeStrand(context.get_executor()), coordinator, clock};
    storeCredential(*keychain, brokerCredential());
    runToEnd(context, fresh.advanceGeneration(1));
    runToEnd(context, fresh.publish(sessionFor(seconds(-1)), 1));
    auto asked = start(context, fresh.session(30, std::nullopt));
    // Gets the request under way first, so that the change below falls in the middle of the
    // refresh.
    runReady(context);
    const ActiveDeviceSession other = sessionFor(seconds(100), "access-other", "device_0003");
    switch (meanwhile) {
      case Meanwhile::newPairing: runToEnd(context, fresh.advanceGeneration(2)); break;
      case Meanwhile::disconnect: runToEnd(context, fresh.clearIfCurrent(1)); break;
      // The generation stays 1 here, so comparing generations is not enough: the broker must also
      // notice that the cached session belongs to another device and leave that one in place.
      case Meanwhile::anotherDevicePublished: runToEnd(context, fresh.publish(other, 1)); break;
    }
    api->answer(renewal());
    runReady(context);
    EXPECT_EQ(asked.outcome(), "credential_upgrade_required");
    EXPECT_EQ(runToEnd(context, fresh.currentSession()),
              meanwhile == Meanwhile::anotherDevicePublished ? std::optional(other) : std::nullopt);
  }
}

TEST_F(DeviceSessionBrokerTest, GenerationsDecideWhoMayInstallAndClear) {
  // activeGeneration reports the accepted generation while a session is cached, 0 included.
  EXPECT_EQ(runToEnd(context, broker.activeGeneration()), std::nullopt);
  EXPECT_EQ(runToEnd(context, broker.publish(sessionFor(seconds(100)), 0)), 0U);
  EXPECT_EQ(runToEnd(context, broker.activeGeneration()), std::optional<std::uint64_t>(0));

  // The steps run on one broker, each from the state the last one left, so their order is part of
  // the test. Advancing works only upwards and forgets the session. Publishing needs exactly the
  // accepted generation, so 6 is refused as well as 4. Clearing also needs an exact match, but
  // leaves the accepted generation at 5, which is why the later publish for 5 installs again.
  struct Step {
    const char* name;
    enum { advance, publish, clear } action;
    std::uint64_t generation;
    std::uint64_t acceptedAfter;
    bool sessionAfter;
  };
  const std::vector<Step> steps = {
      {"advance to 5 forgets the session", Step::advance, 5, 5, false},
      {"publish for 4 is refused", Step::publish, 4, 5, false},
      {"publish for 6 is refused", Step::publish, 6, 5, false},
      {"publish for 5 installs", Step::publish, 5, 5, true},
      {"advance to 5 again changes nothing", Step::advance, 5, 5, true},
      {"advance to 3 changes nothing", Step::advance, 3, 5, true},
      {"clear for 4 changes nothing", Step::clear, 4, 5, true},
      {"clear for 5 forgets", Step::clear, 5, 5, false},
      {"publish for 5 again installs", Step::publish, 5, 5, true},
      {"advance to 2^64-1 forgets", Step::advance, UINT64_MAX, UINT64_MAX, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.action) {
      case Step::advance: runToEnd(context, broker.advanceGeneration(step.generation)); break;
      case Step::publish:
        // The return value is the accepted generation, not the one asked for. A publish for 4
        // returns 5, and that difference is how a caller learns it was refused.
        EXPECT_EQ(runToEnd(context, broker.publish(sessionFor(seconds(100)), step.generation)), step.acceptedAfter);
        break;
      case Step::clear: runToEnd(context, broker.clearIfCurrent(step.generation)); break;
    }
    EXPECT_EQ(current().has_value(), step.sessionAfter);
    // Without a session there is no active generation to read, so after a clear it takes the next
    // publish to show which one is still accepted.
    EXPECT_EQ(runToEnd(context, broker.activeGeneration()),
              step.sessionAfter ? std::optional(step.acceptedAfter) : std::nullopt);
  }
}

// A discard must name the accepted generation and match the cached session's address and device.
// The token and its expiry are not compared, so a caller holding a newer or older token of the
// same device can still discard the session.
TEST_F(DeviceSessionBrokerTest, DiscardForgetsOnlyTheSameIdentityOfTheAcceptedGeneration) {
  const ActiveDeviceSession cached = sessionFor(seconds(100));
  runToEnd(context, broker.advanceGeneration(2));
  runToEnd(context, broker.publish(cached, 2));

  runToEnd(context, broker.discardSession(cached, 1));
  EXPECT_EQ(current(), cached) << "an older generation";
  runToEnd(context, broker.discardSession(sessionFor(seconds(100), "access-0001", "device_0009"), 2));
  EXPECT_EQ(current(), cached) << "another device";
  ActiveDeviceSession otherAddress = cached;
  otherAddress.deployment = DeploymentURL::validate("https://other.example.com/");
  runToEnd(context, broker.discardSession(otherAddress, 2));
  EXPECT_EQ(current(), cached) << "another address";

  // A renewed token of the same identity goes too.
  runToEnd(context, broker.discardSession(sessionFor(seconds(900), "access-renewed"), 2));
  EXPECT_EQ(current(), std::nullopt);
}

}  // namespace
}  // namespace lw::test
