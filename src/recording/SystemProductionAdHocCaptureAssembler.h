#pragma once

// The capture stack of each local recording, ad-hoc or associated with a meeting: a final-facts
// store of its own, a session builder and a manifest closer over that store, and the recording
// owner's preparation with them. Two recordings share the spool, the codec and the assembler's
// factories, nothing else. Core queue only; the actors made here start no work.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "capture/ProductionManifestCloseFacts.h"
#include "capture/ProductionManifestCloser.h"
#include "capture/SystemProductionCaptureSessionBuilder.h"
#include "core/async/Clock.h"
#include "recording/ProductionRecordingEffectHandler.h"
#include "spool/EncryptedSpool.h"

namespace lw {

class ProductionAdHocCaptureAssembling {
 public:
  virtual ~ProductionAdHocCaptureAssembling() = default;
  // The session builder of one recording: its parts go to `spool`, its close facts to
  // `finalFactsSink`. Cannot fail.
  virtual std::shared_ptr<ProductionCaptureSessionBuilding> makeSessionBuilder(
      std::shared_ptr<ProductionSpoolSegmentSink> spool, CaptureCodecConfiguration codec,
      std::shared_ptr<ProductionManifestCloseFactsReceiving> finalFactsSink) = 0;
  // The manifest closer of one recording, reading the facts its session wrote. The server's
  // upload concurrency is clamped to 1…3. Cannot fail.
  virtual std::shared_ptr<ProductionManifestClosing> makeManifestCloser(
      std::shared_ptr<EncryptedSpool> spool, std::shared_ptr<const ProductionManifestCloseFactsProviding> facts,
      std::int64_t serverMaximumConcurrentUploads) = 0;
};

class SystemProductionAdHocCaptureAssembler final : public ProductionAdHocCaptureAssembling {
 public:
  struct Dependencies {
    // What every session builder gets: the platform's factories, the clocks (the host clock of
    // SystemCaptureRecordingClock with its timebase and SystemCaptureStartClock in production),
    // the pools and the sleeper. Its spool, codec and final-facts sink stay empty: each builder
    // gets the recording's own from makeSessionBuilder. The closers take their strands and
    // blocking pool from it too.
    SystemProductionCaptureSessionBuilder::Dependencies session;
    // The clock the closer takes a recording's end time from.
    std::shared_ptr<const Clock> closingClock;
  };

  explicit SystemProductionAdHocCaptureAssembler(Dependencies dependencies);

  std::shared_ptr<ProductionCaptureSessionBuilding> makeSessionBuilder(
      std::shared_ptr<ProductionSpoolSegmentSink> spool, CaptureCodecConfiguration codec,
      std::shared_ptr<ProductionManifestCloseFactsReceiving> finalFactsSink) override;
  std::shared_ptr<ProductionManifestClosing> makeManifestCloser(
      std::shared_ptr<EncryptedSpool> spool, std::shared_ptr<const ProductionManifestCloseFactsProviding> facts,
      std::int64_t serverMaximumConcurrentUploads) override;

 private:
  Dependencies deps_;
};

// The capture stack of one recording, before the owner takes it.
struct RecordingCaptureStack {
  std::shared_ptr<ProductionCaptureFinalFactsStore> finalFacts;
  std::shared_ptr<ProductionCaptureSessionBuilding> sessionBuilder;
  std::shared_ptr<ProductionManifestClosing> manifestCloser;
};

// Both local runtimes ask for one concurrent part upload per recording: a deployment that
// allows one at a time would otherwise get a recording's parts three at once, and several queued
// recordings multiply that. A 30-second part is about 240 KB, so one at a time keeps up.
inline constexpr std::int64_t kLocalRecordingConcurrentUploads = 1;

// A new final-facts store, the builder and the closer over it.
RecordingCaptureStack assembleRecordingCaptureStack(ProductionAdHocCaptureAssembling& assembler,
                                                    const std::shared_ptr<EncryptedSpool>& spool,
                                                    const CaptureCodecConfiguration& codec);

// Assembles the recording's stack and offers it to the owner; true when the owner took the
// recording (phase ready), and only then may the caller begin it. `rejection`, when given, hears
// why not.
asio::awaitable<bool> prepareAssembledRecording(std::shared_ptr<ProductionRecordingEffectHandler> owner,
                                                std::shared_ptr<ProductionAdHocCaptureAssembling> assembler,
                                                std::shared_ptr<EncryptedSpool> spool,
                                                CaptureCodecConfiguration codec, ProductionRecordingContext context,
                                                RecordingPreparationRejection rejection);

}  // namespace lw
