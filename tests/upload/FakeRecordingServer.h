#pragma once

// A recordings server in memory, behind the recordings API: it creates one recording per
// idempotency key (a repeated key replays the answer), takes parts, finalizes with the digest it
// is sent and a retention of exactly 14 days, and answers status reads with all of it. Its times
// come from the test's clock. Scripts make the next request of a kind fail, or act and then lose
// the answer; a part upload can be held in flight until the test lets it go or drops it.

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/async/AnyCompletion.h"
#include "core/async/Clock.h"
#include "records/RecordingUploadError.h"
#include "upload_api/RecordingUploadAPI.h"

namespace lw::test {

struct ServerRequest {
  std::string kind;  // "create", "read", "part", "finalize"
  std::string idempotencyKey;
  std::int64_t sequence = -1;
};

// What the next request of a kind meets.
struct ServerScript {
  std::exception_ptr failure;  // thrown instead of answering
  bool actFirst = false;       // the server acts, then the answer is lost (`failure` is thrown)
};

class FakeRecordingServer final : public RecordingUploadAPI {
 public:
  static constexpr const char* kServerRecordingID = "server_recording_0001";

  explicit FakeRecordingServer(const Clock& clock) : clock_(clock) {}

  std::vector<ServerRequest> requests;
  std::map<std::string, std::deque<ServerScript>> scripts;
  // Reads answer "Cache-Control: no-store" (fresh reads may then prove a cleanup).
  bool noStore = true;
  // The part upload of this sequence waits in flight.
  std::optional<std::int64_t> holdSequence;
  // Distinct recordings the server made.
  int recordingsMade = 0;
  // Part bodies are read to their end, as a transfer sends them, and kept by sequence; a body that
  // fails to read is a transfer that ended without an answer.
  bool readsBodies = false;
  std::map<std::int64_t, std::string> bodies;
  // Called as each part upload arrives, before its body is read.
  std::function<void(std::int64_t sequence)> onPart;

  std::vector<ServerRequest> requestsOf(const std::string& kind) const {
    std::vector<ServerRequest> matching;
    for (const ServerRequest& request : requests) {
      if (request.kind == kind) matching.push_back(request);
    }
    return matching;
  }
  // Holds the recording `other` holds, as if the same requests had reached this server.
  void holdRecordOf(const FakeRecordingServer& other) {
    requests = other.requests;
    recordingsMade = other.recordingsMade;
    createKey_ = other.createKey_;
    clientRecordingID_ = other.clientRecordingID_;
    accepted_ = other.accepted_;
    finalizedDigest_ = other.finalizedDigest_;
    finalizedAt_ = other.finalizedAt_;
  }
  bool holding() const { return static_cast<bool>(held_); }
  // Lets the held upload be accepted.
  void releaseHeld() { held_.complete(nullptr); }

  asio::awaitable<RecordingStatus> createRecording(DeploymentURL, std::string, RecordingCreateRequest request,
                                                   RecordingOperationIdentity identity) override {
    requests.push_back({"create", identity.idempotencyKey});
    const std::optional<ServerScript> script = next("create");
    if (script && !script->actFirst) std::rethrow_exception(script->failure);
    if (!createKey_) {
      createKey_ = identity.idempotencyKey;
      clientRecordingID_ = request.clientRecordingID;
      ++recordingsMade;
    } else if (*createKey_ != identity.idempotencyKey) {
      ++recordingsMade;  // a second recording: what the tests must never see
    }
    if (script) std::rethrow_exception(script->failure);
    co_return status();
  }

  asio::awaitable<RecordingStatusRead> readRecording(DeploymentURL, std::string, std::string, bool fresh) override {
    requests.push_back({"read", ""});
    const std::optional<ServerScript> script = next("read");
    if (script) std::rethrow_exception(script->failure);
    RecordingStatusRead read{status(), fresh && noStore};
    read.status.serverObservedAt = text::formatRfc3339Seconds(clock_.wallNow());
    co_return read;
  }

  asio::awaitable<RecordingStatus> finalizeRecording(DeploymentURL, std::string, std::string,
                                                     RecordingFinalizeRequest request,
                                                     RecordingOperationIdentity identity) override {
    requests.push_back({"finalize", identity.idempotencyKey});
    const std::optional<ServerScript> script = next("finalize");
    if (script && !script->actFirst) std::rethrow_exception(script->failure);
    if (!finalizedDigest_) {
      finalizedDigest_ = request.finalizeSHA256;
      finalizedAt_ = clock_.wallNow();
    }
    if (script) std::rethrow_exception(script->failure);
    co_return status();
  }

  asio::awaitable<RecordingPartAcknowledgement> uploadPart(DeploymentURL, std::string, std::string recordingID,
                                                           RecordingPartMetadata metadata, ReplayablePartBody body,
                                                           std::string, std::string idempotencyKey,
                                                           std::optional<std::string>) override {
    requests.push_back({"part", idempotencyKey, metadata.sequence});
    if (onPart) onPart(metadata.sequence);
    const std::optional<ServerScript> script = next("part");
    if (script && !script->actFirst) std::rethrow_exception(script->failure);
    if (readsBodies) {
      const std::unique_ptr<QMF2PartInputStream> stream = co_await body.makeStream();
      bodies[metadata.sequence] = readToEnd(*stream);
    }
    if (holdSequence == metadata.sequence) {
      holdSequence.reset();
      co_await heldUntilReleased();
    }
    RecordingPartAcknowledgement acknowledgement{recordingID, metadata.track, metadata.sequence,
                                                 metadata.plaintextSHA256,
                                                 text::formatRfc3339Seconds(clock_.wallNow())};
    accepted_[metadata.sequence] = acknowledgement;
    if (script) std::rethrow_exception(script->failure);
    co_return acknowledgement;
  }

  asio::awaitable<RecordingReprocessResponse> reprocessRecording(DeploymentURL, std::string, std::string,
                                                                 RecordingOperationIdentity) override {
    throw RecordingUploadError::invalidRequest();
  }
  asio::awaitable<RecordingReuploadAuthorization> requestReuploadAuthorization(DeploymentURL, std::string, std::string,
                                                                               std::string,
                                                                               RecordingOperationIdentity) override {
    throw RecordingUploadError::invalidRequest();
  }

  static std::string readToEnd(QMF2PartInputStream& stream) {
    stream.open();
    std::string received;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      const std::ptrdiff_t count = stream.read(buffer);
      if (count < 0) throw RecordingUploadError(RecordingUploadError::UnknownOutcome{});
      if (count == 0) return received;
      received.append(buffer.begin(), buffer.begin() + count);
    }
  }

  // The status as the server would report it now.
  RecordingStatus status() const {
    RecordingStatus status;
    status.recordingID = kServerRecordingID;
    status.clientRecordingID = clientRecordingID_;
    for (const auto& [sequence, acknowledgement] : accepted_) status.acceptedParts.push_back(acknowledgement);
    status.sourceAvailability = "available";
    if (finalizedDigest_) {
      status.status = "finalized";
      status.uploadState = "finalized";
      status.canonicalFinalizeSHA256 = finalizedDigest_;
      status.finalizedAt = text::formatRfc3339Seconds(*finalizedAt_);
      status.localBackupRetainUntil = text::formatRfc3339Seconds(*finalizedAt_ + std::chrono::days(14));
    } else {
      status.status = "uploading";
      status.uploadState = "accepting_parts";
      status.continuationAllowed = true;
    }
    return status;
  }

 private:
  std::optional<ServerScript> next(const std::string& kind) {
    auto found = scripts.find(kind);
    if (found == scripts.end() || found->second.empty()) return std::nullopt;
    ServerScript script = found->second.front();
    found->second.pop_front();
    return script;
  }

  struct InitiateHold {
    template <class Handler>
    void operator()(Handler handler) const {
      server->held_ = AnyCompletion<std::exception_ptr>(std::move(handler));
    }
    FakeRecordingServer* server;
  };
  asio::awaitable<void> heldUntilReleased() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(InitiateHold{this},
                                                                                          asio::use_awaitable);
  }

  const Clock& clock_;
  std::optional<std::string> createKey_;
  std::string clientRecordingID_;
  std::map<std::int64_t, RecordingPartAcknowledgement> accepted_;
  std::optional<std::string> finalizedDigest_;
  std::optional<WallDate> finalizedAt_;
  AnyCompletion<std::exception_ptr> held_;
};

inline ServerScript failWith(RecordingUploadError::Case errorCase, bool actFirst = false) {
  return {std::make_exception_ptr(RecordingUploadError(std::move(errorCase))), actFirst};
}

}  // namespace lw::test
