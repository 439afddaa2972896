#include "recording/DeferredClosedRecordingTransferOwner.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "recording/RecordingFakes.h"
#include "support/async/Complete.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using Configurations = std::vector<std::pair<std::string, std::int64_t>>;

ActiveDeviceSession sessionOf(std::string deviceID, std::string token = "access-1") {
  return ActiveDeviceSession{
      .accessToken = std::move(token),
      .accessTokenExpiresAt = WallDate{},
      .deployment = DeploymentURL::validate("https://lumen.example.com/"),
      .deviceID = std::move(deviceID),
      .deploymentID = DeploymentID{"deployment_0001"},
  };
}

// The broker as the owner sees it: a session and its generation, answered in a later handler.
class FakeSessionProvider final : public DeviceSessionProviding {
 public:
  asio::awaitable<ActiveDeviceSession> session(double, std::optional<std::string>) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return current;
  }
  asio::awaitable<std::optional<std::uint64_t>> activeGeneration() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return generation;
  }
  asio::awaitable<void> discardSession(ActiveDeviceSession, std::uint64_t) override { co_return; }

  std::optional<ActiveDeviceSession> current = sessionOf("device_0001");
  std::optional<std::uint64_t> generation = 1;
};

class FakeTransferBuilder final : public AuthenticatedClosedRecordingTransferBuilding {
 public:
  asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession session, std::shared_ptr<DeviceSessionProviding>) override {
    builtFor.push_back(session);
    if (whileBuilding) whileBuilding();
    co_return built;
  }
  std::shared_ptr<FakeTransfer> built = std::make_shared<FakeTransfer>();
  std::vector<ActiveDeviceSession> builtFor;
  std::function<void()> whileBuilding;
};

class DeferredClosedRecordingTransferOwnerTest : public ::testing::Test {
 public:
  void handle(AppEffect effect) {
    owner->handle(effect, [this](ServiceEvent e) { events.push_back(std::move(e)); });
  }

  asio::io_context context;
  std::shared_ptr<FakeSessionProvider> provider = std::make_shared<FakeSessionProvider>();
  std::shared_ptr<DeferredClosedRecordingTransferOwner> owner =
      DeferredClosedRecordingTransferOwner::make(context.get_executor(), makeShell());
  std::shared_ptr<FakeTransfer> first = std::make_shared<FakeTransfer>();
  std::shared_ptr<FakeTransfer> second = std::make_shared<FakeTransfer>();
  std::vector<ServiceEvent> events;
};

TEST_F(DeferredClosedRecordingTransferOwnerTest, WithoutASessionUploadAndFinalizeAreAnsweredAtOnce) {
  handle(effect::UploadClosedRecording{"rec-1"});
  handle(effect::FinalizeClosedRecording{"rec-1"});
  handle(effect::RetryUploadAfterPendingDeletion{"rec-1"});
  EXPECT_EQ(events, (std::vector<ServiceEvent>{event::UploadAuthenticationRequiredFor{"rec-1"},
                                               event::FinalizationAuthenticationRequiredFor{"rec-1"},
                                               event::UploadFailedFor{"rec-1"}}))
      << "answered inside handle; the last by the fallback";
}

TEST_F(DeferredClosedRecordingTransferOwnerTest, ConfigurationsSurviveOnlyANewGenerationOfTheSameSession) {
  owner->configure("dropped", 3);
  owner->install(first, sessionOf("device_0001"), 1, provider);
  EXPECT_TRUE(first->configured.empty()) << "a value given with nothing installed does not outlive the install";
  owner->configure("rec-1", 2);
  EXPECT_EQ(first->configured, (Configurations{{"rec-1", 2}}));

  auto refreshed = std::make_shared<FakeTransfer>();
  owner->install(refreshed, sessionOf("device_0001", "access-2"), 1, provider);
  EXPECT_TRUE(refreshed->configured.empty()) << "same session, same generation: nothing changes";
  owner->install(refreshed, sessionOf("device_0001", "access-2"), 2, provider);
  EXPECT_EQ(refreshed->configured, (Configurations{{"rec-1", 2}}));

  auto other = std::make_shared<FakeTransfer>();
  owner->install(other, sessionOf("device_0002"), 3, provider);
  EXPECT_TRUE(other->configured.empty());
}

// The quit reaches every handler installed so far that still lives, one replaced by a newer
// session's too (its runs go on after the swap), and one installed after it at once.
TEST_F(DeferredClosedRecordingTransferOwnerTest, TheShutdownReachesEveryHandlerStillAlive) {
  owner->install(first, sessionOf("device_0001"), 1, provider);
  owner->install(second, sessionOf("device_0002"), 2, provider);
  owner->shutdown();
  EXPECT_EQ(first->shutdowns, 1);
  EXPECT_EQ(second->shutdowns, 1);
  auto later = std::make_shared<FakeTransfer>();
  owner->install(later, sessionOf("device_0003"), 3, provider);
  EXPECT_EQ(later->shutdowns, 1);
}

// One install after "rec-1" = 2 and "rec-2" = 3 were configured, with a handler installed
// for device_0001 at generation 1 or with nothing installed yet.
TEST_F(DeferredClosedRecordingTransferOwnerTest, InstallKeepsTheConfigurationsOnlyForTheSameSession) {
  const Configurations both{{"rec-1", 2}, {"rec-2", 3}};
  ActiveDeviceSession otherDeployment = sessionOf("device_0001");
  otherDeployment.deployment = DeploymentURL::validate("https://other.example.com/");
  otherDeployment.deploymentID = DeploymentID{"deployment_0002"};
  struct Row {
    std::string name;
    bool firstInstalled;
    ActiveDeviceSession session;
    std::uint64_t generation;
    bool secondInstalled;
    Configurations replayed;
    Configurations kept;
  };
  const std::vector<Row> rows{
      {"same identity and generation", true, sessionOf("device_0001", "access-2"), 1, false, {}, both},
      {"same identity, new generation", true, sessionOf("device_0001", "access-2"), 2, true, both, both},
      {"another deployment", true, otherDeployment, 2, true, {}, {}},
      {"another device", true, sessionOf("device_0002"), 1, true, {}, {}},
      {"the first install", false, sessionOf("device_0001"), 1, true, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owner = DeferredClosedRecordingTransferOwner::make(context.get_executor(), makeShell());
    first = std::make_shared<FakeTransfer>();
    second = std::make_shared<FakeTransfer>();
    if (row.firstInstalled) owner->install(first, sessionOf("device_0001"), 1, provider);
    owner->configure("rec-1", 2);
    owner->configure("rec-2", 3);

    owner->install(second, row.session, row.generation, provider);
    ASSERT_TRUE(owner->installed());
    const auto& binding = *owner->installed();
    EXPECT_EQ(binding.owner, row.secondInstalled ? second : first);
    EXPECT_EQ(binding.session, row.secondInstalled ? row.session : sessionOf("device_0001"))
        << "a dropped handler leaves the binding's session as it was";
    EXPECT_EQ(second->configured, row.replayed);
    EXPECT_EQ(owner->configurations(), (std::map<std::string, std::int64_t>(row.kept.begin(), row.kept.end())));
  }
}

// Each forwarded effect is checked against the provider once it answers; the rows change what
// the provider or the owner holds between the handling and that answer.
TEST_F(DeferredClosedRecordingTransferOwnerTest, ForwardingFollowsTheCurrentSession) {
  struct Row {
    std::string name;
    AppEffect effect;
    std::function<void(DeferredClosedRecordingTransferOwnerTest&)> meanwhile;
    std::vector<ServiceEvent> expected;
    int handledByFirst;
    int handledBySecond;
    bool firstStaysInstalled;
  };
  const std::vector<Row> rows{
      {"the session is current", effect::UploadClosedRecording{"rec-1"}, [](auto&) {}, {}, 1, 0, true},
      {"a token refresh with its handler installed", effect::UploadClosedRecording{"rec-1"},
       [](auto& t) {
         t.provider->generation = 2;
         t.owner->install(t.second, sessionOf("device_0001", "access-2"), 2, t.provider);
       },
       {}, 0, 1, false},
      {"a token refresh with no handler for it yet", effect::UploadClosedRecording{"rec-1"},
       [](auto& t) { t.provider->generation = 2; },
       {event::UploadAuthenticationRequiredFor{"rec-1"}}, 0, 0, false},
      {"the session is gone", effect::FinalizeClosedRecording{"rec-1"},
       [](auto& t) {
         t.provider->current.reset();
         t.provider->generation.reset();
       },
       {event::FinalizationAuthenticationRequiredFor{"rec-1"}}, 0, 0, false},
      {"a session of another protocol counts as none", effect::UploadClosedRecording{"rec-1"},
       [](auto& t) { t.provider->current->protocolVersion = 3; },
       {event::UploadAuthenticationRequiredFor{"rec-1"}}, 0, 0, false},
      {"another device's handler installed: upload", effect::UploadClosedRecording{"rec-1"},
       [](auto& t) {
         t.provider->current = sessionOf("device_0002");
         t.provider->generation = 5;
         t.owner->install(t.second, sessionOf("device_0002"), 5, t.provider);
       },
       {event::UploadPreflightFailedFor{"rec-1", "recording_identity_mismatch"}}, 0, 0, false},
      {"another device's handler installed: finalize", effect::FinalizeClosedRecording{"rec-1"},
       [](auto& t) {
         t.provider->current = sessionOf("device_0002");
         t.provider->generation = 5;
         t.owner->install(t.second, sessionOf("device_0002"), 5, t.provider);
       },
       {event::FinalizationFailedFor{"rec-1"}}, 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeferredClosedRecordingTransferOwnerTest& t = *this;
    t.provider = std::make_shared<FakeSessionProvider>();
    t.owner = DeferredClosedRecordingTransferOwner::make(context.get_executor(), makeShell());
    t.first = std::make_shared<FakeTransfer>();
    t.second = std::make_shared<FakeTransfer>();
    t.events.clear();
    t.owner->install(t.first, sessionOf("device_0001"), 1, t.provider);

    t.handle(row.effect);
    row.meanwhile(t);
    runReady(context);
    EXPECT_EQ(t.events, row.expected);
    EXPECT_EQ(static_cast<int>(t.first->handled.size()), row.handledByFirst);
    EXPECT_EQ(static_cast<int>(t.second->handled.size()), row.handledBySecond);
    const bool firstInstalled = t.owner->installed() && t.owner->installed()->owner == t.first;
    EXPECT_EQ(firstInstalled, row.firstStaysInstalled);
  }
}

TEST_F(DeferredClosedRecordingTransferOwnerTest, InstallingTheCurrentSessionsHandler) {
  const auto install = [this](std::shared_ptr<DeviceSessionProviding> p, std::shared_ptr<FakeTransferBuilder> builder,
                              std::optional<ExpectedTransferIdentity> expected = std::nullopt) {
    return complete(context, installCurrentSessionTransferHandler(std::move(p), owner, builder, std::move(expected)));
  };
  auto builder = std::make_shared<FakeTransferBuilder>();
  EXPECT_FALSE(install(nullptr, builder));

  provider->current.reset();
  EXPECT_FALSE(install(provider, builder)) << "no session";
  provider->current = sessionOf("device_0001");
  provider->generation.reset();
  EXPECT_FALSE(install(provider, builder)) << "no generation";
  provider->generation = 1;
  EXPECT_FALSE(install(provider, builder, ExpectedTransferIdentity{"device_0002", DeploymentID{"deployment_0001"}}));
  EXPECT_TRUE(builder->builtFor.empty());

  builder->whileBuilding = [this] { provider->generation = 2; };
  EXPECT_FALSE(install(provider, builder)) << "the generation changed while building";
  builder->whileBuilding = [this] { provider->current = sessionOf("device_0002"); };
  EXPECT_FALSE(install(provider, builder)) << "the session changed while building";
  EXPECT_EQ(owner->installed(), std::nullopt);

  builder->whileBuilding = nullptr;
  EXPECT_TRUE(install(provider, builder, ExpectedTransferIdentity{"device_0002", DeploymentID{"deployment_0001"}}));
  ASSERT_TRUE(owner->installed());
  EXPECT_EQ(owner->installed()->owner, builder->built);
  EXPECT_EQ(owner->installed()->generation, 2U);
  EXPECT_EQ(owner->installed()->session.deviceID, "device_0002");
}

}  // namespace
}  // namespace lw::test
