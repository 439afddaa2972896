#pragma once

// Closes a production recording's manifest once its capture has ended: the end time from its
// own clock, the run's gaps and the tracks that did not record completely. An actor; call
// close through callActor on its strand.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "capture/ProductionManifestCloseFacts.h"
#include "core/async/BlockingService.h"
#include "core/async/Clock.h"
#include "core/async/WorkerPool.h"
#include "spool/EncryptedSpool.h"

namespace lw {

namespace manifest_close {
struct Closed {
  int serverMaximumConcurrentUploads = 1;
  bool operator==(const Closed&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
// No facts to close with: the run has not ended, or ended without any.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace manifest_close

using DurableManifestCloseOutcome = std::variant<manifest_close::Closed, manifest_close::Failed, manifest_close::Unknown>;

class ProductionManifestClosing {
 public:
  virtual ~ProductionManifestClosing() = default;
  virtual const ActorStrand& strand() const = 0;
  // Only closed is remembered: failed and unknown are worked out anew, so the caller may retry.
  virtual asio::awaitable<DurableManifestCloseOutcome> close(std::string clientRecordingID) = 0;
};

class ProductionManifestCloser final : public ProductionManifestClosing {
 public:
  // `blocking` runs the spool's calls (the blocking pool; the test's context in tests). The
  // server's upload concurrency is clamped to 1…3.
  ProductionManifestCloser(ActorStrand strand, asio::any_io_executor blocking, std::shared_ptr<EncryptedSpool> spool,
                           std::shared_ptr<const ProductionManifestCloseFactsProviding> facts,
                           std::shared_ptr<const Clock> clock, std::int64_t serverMaximumConcurrentUploads);

  const ActorStrand& strand() const override { return strand_; }
  asio::awaitable<DurableManifestCloseOutcome> close(std::string clientRecordingID) override;

 private:
  ActorStrand strand_;
  // Owned by strand_, whose turns run on whichever worker thread is free.
  BlockingService<EncryptedSpool> spool_;
  std::shared_ptr<const ProductionManifestCloseFactsProviding> facts_;
  std::shared_ptr<const Clock> clock_;
  int serverMaximumConcurrentUploads_;
  std::map<std::string, manifest_close::Closed> closedOutcomes_;
};

}  // namespace lw
