// The service-event transition: picks the family of the event and hands it the event. Every
// answer is folded into the state only when it answers the request the state still waits for;
// everything else is rejected without touching the state.

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/Check.h"
#include "state/MicrophoneActivityTransition.h"
#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"
#include "state/Transitions.h"

namespace lw {

namespace service_event {
namespace {

// Routes a service event to the rules that handle it, through a table built at compile time from
// the event's case index. The enumerators must stand in the same order as the type lists in
// Families, because familyOf casts a tuple position straight to Family. Control enters at
// transitionOnServiceEvent, passes through dispatch to one family, and the result goes through
// withdrawStaleQuestions on its way out. Shared-step events are visited right here with
// SharedStepRules. A family rule can come back in through afterAuthenticationLoss, which runs a
// second event on an already changed copy of the state.
enum class Family {
  bootstrap,
  pairing,
  disconnect,
  systemStatus,
  recordingStart,
  recordingStop,
  sessionUpload,
  backgroundWork,
  associatedCapture,
  sharedStep,
};

using Families = std::tuple<BootstrapEvents, PairingEvents, DisconnectEvents, SystemStatusEvents,
                            RecordingStartEvents, RecordingStopEvents, SessionUploadEvents,
                            BackgroundWorkEvents, AssociatedCaptureEvents, SharedStepEvents>;
constexpr std::size_t kFamilyCount = std::tuple_size_v<Families>;

// The family argument only lets the compiler deduce Events; its value is not used. Types are
// compared exactly, and an empty family gives false.
template <class Event, class... Events>
constexpr bool contains(EventFamily<Events...>) {
  return (std::is_same_v<Event, Events> || ...);
}

// How many families hold the event: exactly one for a well-formed table.
template <class Event, std::size_t... F>
constexpr std::size_t familyCount(std::index_sequence<F...>) {
  // Each match is turned into 0 or 1 before summing, so an event listed in two families gives 2
  // and a forgotten one gives 0. Both differ from the 1 that everyEventInOneFamily demands.
  return (std::size_t{contains<Event>(std::tuple_element_t<F, Families>{})} + ...);
}

template <class Event, std::size_t... F>
constexpr Family familyOf(std::index_sequence<F...>) {
  // The fold stops at the first family that holds the event and leaves its position in found. An
  // event held by none would keep 0 and pass for bootstrap, which is why the static_assert below
  // must stay.
  std::size_t found = 0;
  ((contains<Event>(std::tuple_element_t<F, Families>{}) ? (found = F, true) : false) || ...);
  // UploadProgress, for example, is in SessionUploadEvents at position 6, and 6 is
  // Family::sessionUpload.
  return static_cast<Family>(found);
}

// Walks the alternatives of ServiceEventCases, so a case added there without a place in a family
// list stops the build.
template <std::size_t... I>
constexpr bool everyEventInOneFamily(std::index_sequence<I...>) {
  return ((familyCount<std::variant_alternative_t<I, ServiceEventCases>>(
               std::make_index_sequence<kFamilyCount>{}) == 1) &&
          ...);
}
static_assert(everyEventInOneFamily(std::make_index_sequence<std::variant_size_v<ServiceEventCases>>{}),
              "every service event belongs to exactly one family");

// The family of each event, by its case index.
template <std::size_t... I>
constexpr std::array<Family, sizeof...(I)> familyTable(std::index_sequence<I...>) {
  return {familyOf<std::variant_alternative_t<I, ServiceEventCases>>(
      std::make_index_sequence<kFamilyCount>{})...};
}
// Entry i belongs to alternative i of ServiceEventCases, so dispatch can look it up with
// event.index() instead of testing the types one after another.
constexpr auto kFamilyOfEvent =
    familyTable(std::make_index_sequence<std::variant_size_v<ServiceEventCases>>{});

// Holds references only, so it must not outlive the visitFamily call it is made for. An event
// added to SharedStepEvents needs an overload here, because visitFamily calls the rules with each
// listed type.
struct SharedStepRules {
  const AppState& state;
  const TransitionContext& context;

  TransitionResult operator()(const event::TrackDegraded& e) const {
    return applyTrackHealth(state, e.track, TrackStatus::degraded);
  }
  TransitionResult operator()(const event::TrackFailed& e) const {
    return applyTrackHealth(state, e.track, TrackStatus::failed);
  }
  TransitionResult operator()(const event::UnknownExternalOutcome& e) const {
    return applyUnknownExternalOutcome(state, e.operation, context);
  }
  TransitionResult operator()(const event::ServiceUnavailable& e) const {
    return applyServiceUnavailable(state, e.operation, context);
  }
  TransitionResult operator()(const event::MicrophoneActivityChanged& e) const {
    return applyMicrophoneActivity(state, e.state, e.observedAt, context);
  }
};

}  // namespace

// The sound preference is read now and stored in the effect, so a later change does not alter a
// notification already decided.
AppEffect recordingNotification(RecordingNotificationKind kind, const AppState& state) {
  return effect::DeliverRecordingNotification{
      kind, state.recordingAutomationPreferences.playsNotificationSounds};
}

// Claiming and AdHocPreparing count although no recording has started yet, because the answer to
// their start is still due. An alternative added to SessionState gives false until it is listed
// here.
bool sessionCarriesRecording(const SessionState& session) {
  return std::holds_alternative<session::Claiming>(session) ||
         std::holds_alternative<session::Recording>(session) ||
         std::holds_alternative<session::Stopping>(session) ||
         std::holds_alternative<session::StopRecovery>(session) ||
         std::holds_alternative<session::Finalizing>(session) ||
         std::holds_alternative<session::Uploading>(session) ||
         std::holds_alternative<session::AdHocPreparing>(session);
}

bool sessionHoldsRecordingWork(const SessionState& session) {
  return sessionCarriesRecording(session) ||
         isActionRequired(session, ActionRequiredReason::finalizationFailed) ||
         isActionRequired(session, ActionRequiredReason::finalizationUnknown) ||
         isActionRequired(session, ActionRequiredReason::uploadFailed);
}

// Goes back through the public entry, so the loss is routed by the same table; ConnectionRevoked
// and AuthenticationRequired both land in the disconnect family. That family sees the copy, not
// the state from before the failure.
TransitionResult afterAuthenticationLoss(const AppState& copy, const ServiceEvent& loss,
                                         const TransitionContext& context) {
  return appendUploadFailedNotification(transitionOnServiceEvent(copy, loss, context));
}

namespace {

TransitionResult dispatch(const AppState& state, const ServiceEvent& event,
                          const TransitionContext& context) {
  switch (kFamilyOfEvent[event.index()]) {
    case Family::bootstrap:
      return transitionOnBootstrapEvent(state, event, context);
    case Family::pairing:
      return transitionOnPairingEvent(state, event, context);
    case Family::disconnect:
      return transitionOnDisconnectEvent(state, event, context);
    case Family::systemStatus:
      return transitionOnSystemStatusEvent(state, event, context);
    case Family::recordingStart:
      return transitionOnRecordingStartEvent(state, event, context);
    case Family::recordingStop:
      return transitionOnRecordingStopEvent(state, event, context);
    case Family::sessionUpload:
      return transitionOnSessionUploadEvent(state, event, context);
    case Family::backgroundWork:
      return transitionOnBackgroundWorkEvent(state, event, context);
    case Family::associatedCapture:
      return transitionOnAssociatedCaptureEvent(state, event, context);
    case Family::sharedStep:
      return visitFamily(SharedStepEvents{}, state, event, SharedStepRules{state, context});
  }
  // The switch has no default, so a compiler that checks enum switches can point out a family
  // without a branch.
  LW_UNREACHABLE("every case is listed");
}

}  // namespace
}  // namespace service_event

TransitionResult transitionOnServiceEvent(const AppState& state, const ServiceEvent& event,
                                          const TransitionContext& context) {
  // Every family's result passes here, accepted or rejected, so no branch of dispatch has to call
  // this step itself.
  return withdrawStaleQuestions(service_event::dispatch(state, event, context));
}

}  // namespace lw
