// The reconnect candidates read from a real spool: the waiting devices of a deployment, handed
// only to the address that issued them.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "composition/SpoolReconnectDeviceCandidates.h"
#include "connection/ConnectionTestSupport.h"
#include "spool/EncryptedSpool.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

const DeploymentURL kAddress = DeploymentURL::validate("https://lumen.example.com/");
const DeploymentURL kImpostor = DeploymentURL::validate("https://lumen.example.net/");
const DeploymentID kDeployment{"deployment_0001"};

// Fixture that fills the inherited spool with recordings and a scripted keychain with issuing
// addresses, then asks the provider which devices qualify. Both stores are shared by the calls
// within a test, so a later query sees what earlier steps wrote or damaged.
class ReconnectCandidatesTest : public SpoolStoreTest {
 protected:
  // A recording of `deviceID` for `deploymentID`, closed unless `open`.
  void record(std::string id, std::string deviceID, std::string deploymentID = kDeployment.rawValue,
              bool open = false) {
    // The defaults from openManifest are overridden before the recording is created, so the spool
    // stores the device and deployment the test chose.
    SpoolManifest manifest = openManifest(id);
    manifest.deviceID = std::move(deviceID);
    manifest.deploymentID = std::move(deploymentID);
    spool->createAdHocRecording(manifest, true);
    storePart(SpoolTrack::microphone, 0, std::vector<std::uint8_t>(64, 7), id);
    if (!open) {
      spool->closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T10:00:00Z", {}, {});
    }
  }

  // Saves a sidecar with a confirmed finalization but leaves the manifest unmarked, so only the
  // sidecar tells that the recording is done. Call it after record(), because the digest is
  // computed from the manifest loaded back from the spool.
  void confirmFinalization(const std::string& id) {
    RecordingRetentionSidecar::Retention retention;
    retention.state = RecordingRetentionSidecar::Retention::State::retained;
    retention.finalizedAt = "2026-03-01T10:05:00Z";
    retention.retainUntil = "2026-03-15T10:05:00Z";
    spool->saveRetentionSidecar(
        RecordingRetentionSidecar::validated(
            id, "server-" + id, {RecordingRetentionSidecar::Transfer::State::finalizedBackupRetained, 0, 0, {}},
            {RecordingRetentionSidecar::Finalization::State::confirmed, canonicalFinalizeDigest(spool->loadManifest(id))},
            retention),
        id);
  }

  // Builds a new provider for each query and runs it to completion. The result is a set, so
  // neither order nor repeated devices show in the comparisons.
  std::set<std::string> candidates(const DeploymentURL& address, const DeploymentID& id = kDeployment) {
    // The empty deleter makes this a borrowed pointer: the fixture keeps ownership of the spool,
    // and releasing the last copy must not delete it.
    SpoolReconnectDeviceCandidates provider(
        BlockingService<EncryptedSpool>(context.get_executor(), std::shared_ptr<EncryptedSpool>(spool.get(), [](EncryptedSpool*) {})),
        context.get_executor(), addresses);
    return runToEnd(context, provider.reconnectDeviceCandidates(address, id));
  }

  asio::io_context context;
  // Shared with the provider, so tests can add addresses or script a failure after the fixture is
  // built.
  std::shared_ptr<ScriptedKeychain> addresses = std::make_shared<ScriptedKeychain>();
};

TEST_F(ReconnectCandidatesTest, OffersTheWaitingDevicesOfThisDeploymentToTheAddressThatIssuedThem) {
  // Each device is known under both spellings of the deployment id, so devices 0003 to 0006 can't
  // drop out for lack of an issuing address; the state or deployment of their recording must
  // decide.
  for (const char* device : {"device_0001", "device_0002", "device_0003", "device_0004", "device_0005", "device_0006"}) {
    recordDeviceAddress(*addresses, kAddress.value(), kDeployment.rawValue, device);
    recordDeviceAddress(*addresses, kAddress.value(), "Deployment_0001", device);
  }
  recordDeviceAddress(*addresses, kImpostor.value(), kDeployment.rawValue, "device_0007");

  // Two recordings of device_0001 must still yield a single candidate.
  record("rec-0001-closed", "device_0001");
  record("rec-0002-closed-same-device", "device_0001");
  record("rec-0003-closed", "device_0002");
  record("rec-0004-still-open", "device_0003", kDeployment.rawValue, true);
  record("rec-0005-finalized", "device_0004");
  // Here the manifest itself carries the finalization, unlike rec-0006, where only the sidecar
  // does.
  spool->markManifestFinalized("rec-0005-finalized", "server-0005", "2026-03-01T10:05:00Z");
  record("rec-0006-confirmed", "device_0005");
  confirmFinalization("rec-0006-confirmed");
  record("rec-0007-other-deployment", "device_0006", "Deployment_0001");
  record("rec-0008-issued-elsewhere", "device_0007");
  record("rec-0009-no-address-known", "device_0008");

  // Left out are 0003 (still open), 0004 and 0005 (finalized), 0006 (other deployment), 0007
  // (issued by the other address) and 0008 (no address recorded).
  EXPECT_EQ(candidates(kAddress), (std::set<std::string>{"device_0001", "device_0002"}));
  // An address claiming this deployment's id learns only of the devices it issued itself.
  EXPECT_EQ(candidates(kImpostor), (std::set<std::string>{"device_0007"}));
  // The ids differ only in the case of the first letter, so this holds only if they are compared
  // exactly.
  EXPECT_EQ(candidates(kAddress, DeploymentID{"Deployment_0001"}), (std::set<std::string>{"device_0006"}));
  // An id without recordings gives an empty set rather than an error.
  EXPECT_EQ(candidates(kAddress, DeploymentID{"deployment_0009"}), (std::set<std::string>{}));
}

TEST_F(ReconnectCandidatesTest, UnreadableRecordingsAreNoCandidatesAndAMissingKeychainIsAFailure) {
  recordDeviceAddress(*addresses, kAddress.value(), kDeployment.rawValue, "device_0001");
  recordDeviceAddress(*addresses, kAddress.value(), kDeployment.rawValue, "device_0002");
  record("rec-0001-closed", "device_0001");
  record("rec-0002-closed", "device_0002");
  // Establishes that both devices qualify first, so the later loss of device_0002 can only come
  // from the overwritten sidecar.
  EXPECT_EQ(candidates(kAddress).size(), 2U);

  // The scan itself refuses a recording whose sidecar it cannot read: never a candidate.
  writeFileBytes(folder("rec-0002-closed") / spool_layout::kRetentionState, {'{', '}'});
  EXPECT_EQ(candidates(kAddress), (std::set<std::string>{"device_0001"}));

  // Without a keychain nothing is known of who issued a device: a failure, not an empty set.
  addresses->failNext(KeychainOperation::copy, kDeviceAddressService, KeychainError::Code::unavailable);
  // Built by hand because candidates() returns just the set, while outcomeOf turns the failure
  // into a comparable string.
  SpoolReconnectDeviceCandidates provider(
      BlockingService<EncryptedSpool>(context.get_executor(), std::shared_ptr<EncryptedSpool>(spool.get(), [](EncryptedSpool*) {})),
      context.get_executor(), addresses);
  EXPECT_EQ(outcomeOf(context, provider.reconnectDeviceCandidates(kAddress, kDeployment)), "keychain_unavailable");
}

}  // namespace
}  // namespace lw::test
