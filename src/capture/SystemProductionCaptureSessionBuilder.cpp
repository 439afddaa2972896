/*
 * Assembles the dependencies of a production capture session from a set checked once at
 * construction. makeSession() adds the recording's context, creates the session on a fresh strand
 * and wraps it in a manager.
 */
#include "capture/SystemProductionCaptureSessionBuilder.h"

#include <stdexcept>
#include <utility>

namespace lw {

SystemProductionCaptureSessionBuilder::SystemProductionCaptureSessionBuilder(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
  // An empty pointer, factory or function is rejected here, when the builder is made, rather than
  // in the middle of starting a recording.
  if (!deps_.composition.sourceFactory || !deps_.composition.routeMonitorFactory ||
      !deps_.composition.encoderFactory || !deps_.spool ||
      !deps_.finalFactsSink || !deps_.recordingClock || !deps_.startClock || !deps_.makeStrand || !deps_.sleeper) {
    throw std::invalid_argument("SystemProductionCaptureSessionBuilder: missing dependency");
  }
}

asio::awaitable<std::shared_ptr<CaptureSessionManaging>> SystemProductionCaptureSessionBuilder::makeSession(
    ProductionRecordingContext context) {
  // The builder's own parts are copied and only the context is moved, so deps_ stays whole for
  // dependencies() and for another call.
  ProductionCaptureSession::Dependencies session;
  session.workers = deps_.workers;
  session.blocking = deps_.blocking;
  session.sourceFactory = deps_.composition.sourceFactory;
  session.routeMonitorFactory = deps_.composition.routeMonitorFactory;
  session.context = std::move(context);
  session.sink = deps_.spool;
  session.privateEncoderFactory = deps_.composition.encoderFactory;
  session.codec = deps_.codec;
  session.finalFactsSink = deps_.finalFactsSink;
  session.timingTimebase = deps_.timingTimebase;
  session.recordingClock = deps_.recordingClock;
  session.startClock = deps_.startClock;
  session.sleeper = deps_.sleeper;
  co_return std::make_shared<ProductionCaptureSessionManager>(
      ProductionCaptureSession::make(deps_.makeStrand(), std::move(session)));
}

}  // namespace lw
