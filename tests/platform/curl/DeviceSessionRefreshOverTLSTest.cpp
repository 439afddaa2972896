// The token refresh end to end: the credential in a keychain, the pairing client over libcurl,
// and a fake deployment over real TLS on loopback. What reaches the wire is what the keychain
// held before the request left.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "TransportHarness.h"
#include "connection/CredentialStore.h"
#include "connection/DesktopCompanionHttpClient.h"
#include "connection/DeviceSessionRefreshCoordinator.h"
#include "core/Json.h"
#include "core/async/BlockingPool.h"
#include "platform/curl/CurlHttpTransport.h"
#include "support/InMemoryKeychain.h"
#include "support/SeededRandomSource.h"
#include "support/deployment/FakeDeployment.h"

namespace lw::test {
namespace {

// Follows one stored credential through failed, repeated and refused refreshes. The fixture saves
// it before each test, coordinator_.refresh() sends its token, and the tests look at both ends:
// the deployment's recorded requests and what the store holds afterwards. A temporary failure
// leaves an idempotency key beside the old token for the next attempt, a success replaces the
// token and clears the key, and a revocation removes the credential.
constexpr const char* kTokenRefreshPath = "/api/v1/desktop/token/refresh";

// The flag has to appear as a bare JSON true or false, hence the conditional.
// tokenErrorBody("device_revoked", false) gives
// {"code":"device_revoked","retryable":false,"request_id":"request_0001"}.
std::string tokenErrorBody(const std::string& code, bool retryable) {
  return R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") +
         R"(,"request_id":"request_0001"})";
}

class DeviceSessionRefreshOverTLSTest : public ::testing::Test {
 protected:
  // The members are complete before this body runs, so it can already save through the store. The
  // token ends in 0000 while the deployment's default answer carries 0001, which makes a rotation
  // visible.
  DeviceSessionRefreshOverTLSTest() {
    StoredCredential stored;
    stored.protocolVersion = 2;
    stored.deploymentURL = deployment_.baseURL();
    stored.refreshToken = "refresh-token-0000";
    stored.deviceID = "device_0001";
    stored.deploymentID = DeploymentID{"deployment_0001"};
    initial_ = stored;
    runToEnd(context_, store_->save(stored));
  }

  // Loads from the store on each call instead of using a copy, so it shows what the coordinator
  // last wrote; nullopt means that no credential is left.
  std::optional<StoredCredential> stored() { return runToEnd(context_, store_->load()); }

  // Generous: a loaded machine running the sanitizer build can take seconds over a handshake.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)};

  // Declaration order matters: the store takes the pool's executor, and the coordinator takes the
  // context, the transport and the store, so each has to come after what it is built from.
  asio::io_context context_;
  BlockingPool pool_{2};
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_{authority_};
  CurlHttpTransport transport_{authority_.certificatePEM()};
  std::shared_ptr<SecretServiceCredentialStore> store_ =
      std::make_shared<SecretServiceCredentialStore>(pool_.executor(), std::make_shared<InMemoryKeychain>());
  // Shares store_ with the tests, so both see the same credential. The fixed seed keeps the random
  // values the same from run to run.
  DeviceSessionRefreshCoordinator coordinator_{makeStrand(context_.get_executor()),
                                               std::make_shared<DesktopCompanionHttpClient>(transport_, kTimeouts),
                                               store_, std::make_shared<SeededRandomSource>(9)};
  StoredCredential initial_;
};

TEST_F(DeviceSessionRefreshOverTLSTest, ARetryAfterAFailureSendsTheStoredKeyAndTokenAgainAndTheAnswerRotatesThem) {
  // The scripted answer serves one request only; the second refresh gets the default success.
  deployment_.script("POST", kTokenRefreshPath, ScriptedAnswer{503, tokenErrorBody("temporary_unavailable", true), {}, false});
  EXPECT_EQ(outcomeOf(context_, coordinator_.refresh()), "temporary_unavailable");
  const std::optional<StoredCredential> pending = stored();
  ASSERT_TRUE(pending && pending->pendingRefreshIdempotencyKey);
  // Copied before the retry, because its success clears the stored key.
  const std::string key = *pending->pendingRefreshIdempotencyKey;

  const std::optional<TokenPair> answer = runToEnd(context_, coordinator_.refresh());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->refreshToken, "refresh-token-0001");

  const auto requests = deployment_.requests();
  ASSERT_EQ(requests.size(), 2U);
  // The same key and the old token have to appear both times, so that the deployment can recognise
  // the second request as a repeat of the first.
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.path, kTokenRefreshPath);
    EXPECT_EQ(request.headers.at("idempotency-key"), key);
    EXPECT_EQ(json::parseStrict(request.body).at("refresh_token"), "refresh-token-0000");
  }
  // Starting from the initial credential also checks that nothing but the token has changed and
  // that no pending key remains.
  StoredCredential rotated = initial_;
  rotated.refreshToken = "refresh-token-0001";
  EXPECT_EQ(stored(), rotated);
}

TEST_F(DeviceSessionRefreshOverTLSTest, ARevokedDeviceLosesItsCredential) {
  deployment_.script("POST", kTokenRefreshPath, ScriptedAnswer{401, tokenErrorBody("device_revoked", false), {}, false});
  EXPECT_EQ(outcomeOf(context_, coordinator_.refresh()), "revoked");
  EXPECT_EQ(stored(), std::nullopt);
  // With no credential in the store the call ends normally without sending anything, so the
  // request count below stays at one.
  EXPECT_EQ(outcomeOf(context_, coordinator_.refresh()), "ok") << "nothing left to refresh";
  EXPECT_EQ(deployment_.requests().size(), 1U);
}

}  // namespace
}  // namespace lw::test
