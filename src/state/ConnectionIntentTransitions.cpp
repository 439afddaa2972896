// Intents that configure the deployment address, pair, disconnect and walk the onboarding.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/DeploymentURL.h"
#include "state/SharedTransitionSteps.h"
#include "state/UserIntentRules.h"

namespace lw::intent_rules {

namespace {

// The canonical text of a valid address; nothing for text the validator refuses.
std::optional<std::string> canonicalDeploymentAddress(std::string_view text) {
  // Validation reports a refusal by throwing. Catching it here turns the refusal into an empty
  // optional, which callers answer with a prompt or a session state.
  try {
    return DeploymentURL::validate(text).value();
  } catch (const DeploymentURLValidationError&) {
    return std::nullopt;
  }
}

// The three states from which pairing may start. Availability has a private method with the same
// test, and the two must stay alike.
bool connectable(ConnectionState connection) {
  return connection == ConnectionState::unpaired || connection == ConnectionState::revoked ||
         connection == ConnectionState::authRequired;
}

// Saves the address and pairs once the save is confirmed: both fields hold the same id.
TransitionResult saveThenPair(AppState state, std::string canonical,
                              const TransitionContext& context) {
  // The connection is not touched here, so it does not read as pairing while the address is still
  // being saved.
  const Uuid op = context.newUuid();
  state.deploymentOperation = op;
  state.connectAfterDeploymentOperation = op;
  return TransitionResult::accepted(std::move(state),
                                    {effect::SaveDeploymentFor{op, std::move(canonical)}});
}

// Shared start of a server and a local disconnect. Both invalidate the ad-hoc runtime in the state
// and through an effect placed first in the list. The local way leaves a pending server request in
// place, so it is still there if the local attempt fails.
TransitionResult startDisconnect(const IntentInput& in, bool local) {
  AppState next = in.state;
  std::vector<AppEffect> effects{effect::InvalidateAdHocRecordingRuntime{}};
  next = invalidateAdHocRuntimeCapability(std::move(next));
  next.connection = ConnectionState::disconnecting;
  if (local) {
    const Uuid op = in.context.newUuid();
    next.localDisconnectConfirmationRequired = false;
    next.disconnectOperation = op;
    effects.emplace_back(effect::DisconnectLocallyFor{op});
  } else {
    // The request keeps its id over every retry, also one started again after its question
    // went; each attempt has its own.
    const Uuid pending = in.state.pendingDisconnectOperation ? *in.state.pendingDisconnectOperation
                                                             : in.context.newUuid();
    // If request P went out with attempt A and is started again, the effect carries P with a new
    // attempt B. Answers are matched against disconnectOperation, so a late answer to A is then
    // rejected.
    const Uuid attempt = in.context.newUuid();
    next.pendingDisconnectOperation = pending;
    next.disconnectOperation = attempt;
    effects.emplace_back(effect::DisconnectFor{pending, attempt});
  }
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

}  // namespace

// Passes the text on as typed. The operation id recorded in the state is the one the effect
// carries.
TransitionResult apply(const IntentInput& in, const intent::SaveDeployment& intent) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  const Uuid op = in.context.newUuid();
  next.deploymentOperation = op;
  // The deployment service validates the text itself and answers with a rejection.
  return TransitionResult::accepted(std::move(next),
                                    {effect::SaveDeploymentFor{op, intent.address}});
}

TransitionResult apply(const IntentInput& in, const intent::SaveDeploymentAndBeginPairing& intent) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  std::optional<std::string> canonical = canonicalDeploymentAddress(intent.address);
  // A refused address is an accepted transition without effects: the prompt turns to invalid, a
  // state in which it can still be submitted again or cancelled.
  if (!canonical) {
    next.deploymentConnectPrompt = DeploymentConnectPromptState::invalid;
    return TransitionResult::accepted(std::move(next));
  }
  // The saving state no longer counts as a shown prompt, so neither a second submission nor a
  // cancellation is available while the save runs.
  next.deploymentConnectPrompt = DeploymentConnectPromptState::saving;
  return saveThenPair(std::move(next), std::move(*canonical), in.context);
}

TransitionResult apply(const IntentInput& in, const intent::CancelDeploymentConnect&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  next.deploymentConnectPrompt = DeploymentConnectPromptState::hidden;
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::ConnectOnboarding& intent) {
  const AppState& s = in.state;
  // These conditions are the same as those in the availability rule for this intent. A change to
  // one side needs the same change on the other.
  if (s.onboarding != OnboardingState::murmletSetup || !connectable(s.connection) ||
      s.deploymentOperation || s.pairingOperation) {
    return in.rejected();
  }
  AppState next = s;
  std::optional<std::string> canonical = canonicalDeploymentAddress(intent.address);
  if (!canonical) {
    // Onboarding reports a refused address through the session, where the other path uses the
    // connect prompt.
    next.session = session::ActionRequired{ActionRequiredReason::deploymentInvalid};
    return TransitionResult::accepted(std::move(next));
  }
  return saveThenPair(std::move(next), std::move(*canonical), in.context);
}

TransitionResult apply(const IntentInput& in, const intent::BeginPairing&) {
  if (!in.available()) {
    // A second click while pairing is not an error.
    if (in.state.connection == ConnectionState::pairing) return in.unchanged();
    return in.rejected();
  }
  AppState next = in.state;
  // The stored address is validated again before use. If it is missing or no longer valid, the
  // user is asked for one and no pairing starts.
  if (!in.state.deploymentURL || !canonicalDeploymentAddress(*in.state.deploymentURL)) {
    next.deploymentConnectPrompt = DeploymentConnectPromptState::visible;
    return TransitionResult::accepted(std::move(next));
  }
  const Uuid op = in.context.newUuid();
  next.connection = ConnectionState::pairing;
  next.bootstrapOperation.reset();
  // Pairing may begin from an uploaded or action-required session, and this clears what that
  // session was showing.
  next.session = session::Idle{};
  next.pairingOperation = op;
  // The pairing and its deadline carry the same id, which is also the one kept in the state.
  return TransitionResult::accepted(
      std::move(next), {effect::BeginPairingFor{op}, effect::SchedulePairingDeadline{op}});
}

TransitionResult apply(const IntentInput& in, const intent::CancelPairing&) {
  // The second test protects the dereference below.
  if (!in.available() || !in.state.pairingOperation) return in.rejected();
  const Uuid op = *in.state.pairingOperation;
  AppState next = in.state;
  next.pairingOperation.reset();
  // The state before the pairing is not restored: a connection that was revoked before the sign-in
  // is unpaired after cancelling it.
  next.connection = ConnectionState::unpaired;
  next.session = session::Idle{};
  return TransitionResult::accepted(
      std::move(next), {effect::CancelPairingDeadline{op}, effect::CancelPairingFor{op}});
}

// Unlike a first pairing, a retry neither checks the stored address nor opens the prompt. It
// starts a new operation with its own deadline.
TransitionResult apply(const IntentInput& in, const intent::RetryPairing&) {
  if (!in.available()) return in.rejected();
  const Uuid op = in.context.newUuid();
  AppState next = in.state;
  next.connection = ConnectionState::pairing;
  next.pairingOperation = op;
  next.session = session::Idle{};
  return TransitionResult::accepted(
      std::move(next), {effect::RetryPairingFor{op}, effect::SchedulePairingDeadline{op}});
}

TransitionResult apply(const IntentInput& in, const intent::Disconnect&) {
  if (!in.available()) {
    // A repeated click during a disconnect changes nothing and is not reported as a refusal.
    if (in.state.connection == ConnectionState::disconnecting) return in.unchanged();
    return in.rejected();
  }
  return startDisconnect(in, false);
}

TransitionResult apply(const IntentInput& in, const intent::RetryDisconnect&) {
  if (!in.available() || !in.state.pendingDisconnectOperation) {
    if (in.state.connection == ConnectionState::disconnecting) return in.unchanged();
    return in.rejected();
  }
  const Uuid pending = *in.state.pendingDisconnectOperation;
  // Only the attempt is new; the request keeps the id it was first sent with.
  const Uuid attempt = in.context.newUuid();
  AppState next = in.state;
  next.connection = ConnectionState::disconnecting;
  next.disconnectOperation = attempt;
  // Takes away the question that offered this retry.
  next.session = session::Idle{};
  return TransitionResult::accepted(std::move(next), {effect::DisconnectFor{pending, attempt}});
}

TransitionResult apply(const IntentInput& in, const intent::RequestLocalDisconnect&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  // Only raises the question. No effect is sent until the user confirms.
  next.localDisconnectConfirmationRequired = true;
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmLocalDisconnect&) {
  if (!in.available()) return in.rejected();
  return startDisconnect(in, true);
}

TransitionResult apply(const IntentInput& in, const intent::CancelLocalDisconnect&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  // The session stays as it was, so the offer to retry the disconnect remains.
  next.localDisconnectConfirmationRequired = false;
  return TransitionResult::accepted(std::move(next));
}

// Makes no check of its own and returns the result of the shared onboarding step as it is.
TransitionResult apply(const IntentInput& in, const intent::ContinueOnboarding&) {
  return continueOnboardingStep(in.state, in.context);
}

}  // namespace lw::intent_rules
