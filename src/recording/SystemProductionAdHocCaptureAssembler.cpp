#include "recording/SystemProductionAdHocCaptureAssembler.h"

#include <stdexcept>
#include <utility>

namespace lw {

SystemProductionAdHocCaptureAssembler::SystemProductionAdHocCaptureAssembler(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
  const SystemProductionCaptureSessionBuilder::Dependencies& session = deps_.session;
  if (!session.composition.sourceFactory || !session.composition.routeMonitorFactory ||
      !session.composition.encoderFactory || !session.recordingClock || !session.startClock || !session.makeStrand ||
      !session.sleeper || !deps_.closingClock) {
    throw std::invalid_argument("SystemProductionAdHocCaptureAssembler: missing dependency");
  }
}

std::shared_ptr<ProductionCaptureSessionBuilding> SystemProductionAdHocCaptureAssembler::makeSessionBuilder(
    std::shared_ptr<ProductionSpoolSegmentSink> spool, CaptureCodecConfiguration codec,
    std::shared_ptr<ProductionManifestCloseFactsReceiving> finalFactsSink) {
  SystemProductionCaptureSessionBuilder::Dependencies builder = deps_.session;
  builder.spool = std::move(spool);
  builder.codec = std::move(codec);
  builder.finalFactsSink = std::move(finalFactsSink);
  return std::make_shared<SystemProductionCaptureSessionBuilder>(std::move(builder));
}

std::shared_ptr<ProductionManifestClosing> SystemProductionAdHocCaptureAssembler::makeManifestCloser(
    std::shared_ptr<EncryptedSpool> spool, std::shared_ptr<const ProductionManifestCloseFactsProviding> facts,
    std::int64_t serverMaximumConcurrentUploads) {
  return std::make_shared<ProductionManifestCloser>(deps_.session.makeStrand(), deps_.session.blocking,
                                                    std::move(spool), std::move(facts), deps_.closingClock,
                                                    serverMaximumConcurrentUploads);
}

RecordingCaptureStack assembleRecordingCaptureStack(ProductionAdHocCaptureAssembling& assembler,
                                                    const std::shared_ptr<EncryptedSpool>& spool,
                                                    const CaptureCodecConfiguration& codec) {
  // The session writes the close facts into the store the closer reads: one store, both sides.
  RecordingCaptureStack stack;
  stack.finalFacts = std::make_shared<ProductionCaptureFinalFactsStore>();
  stack.sessionBuilder = assembler.makeSessionBuilder(spool, codec, stack.finalFacts);
  stack.manifestCloser = assembler.makeManifestCloser(spool, stack.finalFacts, kLocalRecordingConcurrentUploads);
  return stack;
}

asio::awaitable<bool> prepareAssembledRecording(std::shared_ptr<ProductionRecordingEffectHandler> owner,
                                                std::shared_ptr<ProductionAdHocCaptureAssembling> assembler,
                                                std::shared_ptr<EncryptedSpool> spool,
                                                CaptureCodecConfiguration codec, ProductionRecordingContext context,
                                                RecordingPreparationRejection rejection) {
  if (!owner || !assembler || !spool) throw std::invalid_argument("prepareAssembledRecording: missing dependency");
  RecordingCaptureStack stack = assembleRecordingCaptureStack(*assembler, spool, codec);
  // Built apart from its co_await: g++ 12 destroys temporaries of a co_await expression twice.
  asio::awaitable<bool> preparation = owner->prepareRecording(
      std::move(context), std::move(stack.sessionBuilder), std::move(stack.manifestCloser), std::move(rejection));
  co_return co_await std::move(preparation);
}

}  // namespace lw
