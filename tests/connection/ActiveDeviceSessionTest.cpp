/*
 * Checks which fields decide whether two device sessions count as the same identity. Each case
 * takes a fresh baseline session, changes it in place and compares it with another fresh baseline.
 * Token and expiry may differ freely, while address, device, deployment id and protocol version
 * must match.
 */
#include "connection/ActiveDeviceSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The header-only interface is compiled here, where its session type is tested.
#include "connection/DeviceSessionProviding.h"

namespace lw {
namespace {

// Returns a new value on every call, so a change made by one case can't leak into the next or into
// the comparison side.
ActiveDeviceSession session() {
  return ActiveDeviceSession{
      .accessToken = "at_1",
      .accessTokenExpiresAt = WallDate(std::chrono::seconds(1'800'000'000)),
      .deployment = DeploymentURL::validate("https://lw.example.com"),
      .deviceID = "device_0123456789",
      .deploymentID = DeploymentID{"dep_01234567"},
      .protocolVersion = 2,
  };
}

TEST(ActiveDeviceSessionTest, IdentityIgnoresTheTokenAndItsExpiryButNothingElse) {
  struct Case {
    std::string name;
    std::function<void(ActiveDeviceSession&)> change;
    bool sameIdentity;
  };
  const std::vector<Case> cases = {
      {"refreshed token",
       [](ActiveDeviceSession& s) {
         // Token and expiry move together here, as a refresh would replace both.
         s.accessToken = "at_2";
         s.accessTokenExpiresAt += std::chrono::hours(1);
       },
       true},
      {"same address written differently",
       [](ActiveDeviceSession& s) { s.deployment = DeploymentURL::validate("HTTPS://LW.example.com/"); },
       true},
      {"other deployment address",
       [](ActiveDeviceSession& s) { s.deployment = DeploymentURL::validate("https://lw.example.org"); },
       false},
      {"other device", [](ActiveDeviceSession& s) { s.deviceID = "device_9876543210"; }, false},
      {"other deployment id", [](ActiveDeviceSession& s) { s.deploymentID.rawValue = "dep_76543210"; },
       false},
      {"other protocol", [](ActiveDeviceSession& s) { s.protocolVersion = 1; }, false},
  };
  for (const Case& c : cases) {
    ActiveDeviceSession changed = session();
    c.change(changed);
    // Compared in both directions, since the relation must be symmetric: swapping the receiver and
    // the argument may not change the answer.
    EXPECT_EQ(changed.hasSameIdentity(session()), c.sameIdentity) << c.name;
    EXPECT_EQ(session().hasSameIdentity(changed), c.sameIdentity) << c.name;
  }
}

}  // namespace
}  // namespace lw
