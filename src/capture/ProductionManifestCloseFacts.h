#pragma once

// What a finished production capture run leaves for closing its recording's manifest, and the
// store that keeps the facts of the recording's one run until the closer asks for them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureModel.h"
#include "spool/RecordingStartTimeZone.h"

namespace lw {

struct ProductionManifestCloseFacts {
  ProductionRecordingContext context;
  CaptureRunID run;
  // Always run.value when the session made the facts; anything else marks them as not this run's.
  std::uint64_t captureGeneration = 0;
  std::string startedAt;  // RFC 3339, whole seconds, UTC
  RecordingStartTimeZone startTimeZone;
  std::vector<CaptureGap> gaps;  // every track's gaps, in the order they arrived
  std::vector<CaptureTrack> partialTracks;

  bool operator==(const ProductionManifestCloseFacts&) const = default;
};

class ProductionManifestCloseFactsReceiving {
 public:
  virtual ~ProductionManifestCloseFactsReceiving() = default;
  virtual void record(ProductionManifestCloseFacts facts) = 0;
};

class ProductionManifestCloseFactsProviding {
 public:
  virtual ~ProductionManifestCloseFactsProviding() = default;
  virtual std::optional<ProductionManifestCloseFacts> facts() const = 0;
};

// Never suspends, so it is a locked object rather than an actor: the session's teardown records
// from its strand and the closer reads from its own.
class ProductionCaptureFinalFactsStore final : public ProductionManifestCloseFactsReceiving,
                                               public ProductionManifestCloseFactsProviding {
 public:
  // Keeps the first consistent facts; later ones, and facts whose generation is not their run's,
  // are ignored.
  void record(ProductionManifestCloseFacts facts) override;
  std::optional<ProductionManifestCloseFacts> facts() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<ProductionManifestCloseFacts> captured_;
};

}  // namespace lw
