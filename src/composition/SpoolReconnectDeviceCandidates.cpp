/*
 * Finds a deployment's reconnect candidates in two passes on blocking threads. The first scans the
 * spool and gathers device ids from the manifests of matching recordings. The second looks up each
 * id's recorded address in the keychain and keeps those that match. It starts only once the first
 * has returned its whole set, so an id shared by several recordings is looked up once.
 */
#include "composition/SpoolReconnectDeviceCandidates.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "connection/ConnectionKeychain.h"
#include "spool/EncryptedSpool.h"

namespace lw {
namespace {

// State and reason must both fit. Callers dereference the recording id of an accepted item, so an
// item without one has to be refused here.
bool mayBeReconnected(const RecoveryItem& item) {
  if (!item.recordingID) return false;
  const bool stateFits = item.state == RecoveryState::recoverablePartial || item.state == RecoveryState::protected_;
  const bool reasonFits = item.reason == RecoveryReason::healthy || item.reason == RecoveryReason::staleTransaction ||
                          item.reason == RecoveryReason::stalePrivateSource;
  return stateFits && reasonFits;
}

std::set<std::string> spoolDeviceIDs(EncryptedSpool& spool, const std::string& deploymentID) {
  std::set<std::string> deviceIDs;
  for (const RecoveryItem& item : spool.scanForRecovery()) {
    if (!mayBeReconnected(item)) continue;
    std::optional<SpoolManifest> manifest;
    try {
      manifest = spool.loadManifest(*item.recordingID);
    } catch (const std::exception&) {
      continue;
    }
    // These tests come before the sidecar read, so a failing sidecar can end the scan only for an
    // ended, unfinalized recording of this deployment.
    if (!manifest->endedAt || manifest->deploymentID != deploymentID ||
        manifest->finalization.state == SpoolFinalizationState::finalized) {
      continue;
    }
    const std::optional<RecordingRetentionSidecar> sidecar = spool.loadRetentionSidecar(*item.recordingID);
    // A missing sidecar counts as unconfirmed. If a device has one confirmed recording and one
    // unconfirmed, the second still puts its id in the set.
    if (!sidecar || sidecar->finalization().state != RecordingRetentionSidecar::Finalization::State::confirmed) {
      deviceIDs.insert(manifest->deviceID);
    }
  }
  return deviceIDs;
}

}  // namespace

SpoolReconnectDeviceCandidates::SpoolReconnectDeviceCandidates(BlockingService<EncryptedSpool> spool,
                                                               asio::any_io_executor blocking,
                                                               std::shared_ptr<Keychain> keychain)
    : spool_(std::move(spool)), blocking_(std::move(blocking)), keychain_(std::move(keychain)) {
  if (!keychain_) throw std::invalid_argument("SpoolReconnectDeviceCandidates: no keychain");
}

asio::awaitable<std::set<std::string>> SpoolReconnectDeviceCandidates::reconnectDeviceCandidates(
    DeploymentURL deployment, DeploymentID deploymentID) {
  // Each function is built in a statement of its own: g++ 12 destroys a closure that appears in a
  // full-expression with co_await twice.
  auto readSpool = [id = deploymentID.rawValue](EncryptedSpool& spool) { return spoolDeviceIDs(spool, id); };
  std::set<std::string> recorded = co_await spool_.call(std::move(readSpool));
  auto keepIssuedHere = [keychain = keychain_, recorded = std::move(recorded), address = deployment.value(),
                         id = deploymentID.rawValue] {
    std::set<std::string> candidates;
    for (const std::string& deviceID : recorded) {
      // An id with no recorded address yields nullopt, which equals no address, so it is dropped
      // as well.
      if (recordedDeviceAddress(*keychain, id, deviceID) == address) candidates.insert(deviceID);
    }
    return candidates;
  };
  co_return co_await runBlocking(blocking_, std::move(keepIssuedHere));
}

}  // namespace lw
