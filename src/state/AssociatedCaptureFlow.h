/*
 * Models an associated capture as one variant, so a plan, an operation id or a recording id exists
 * only in the cases that need it. A capture normally goes from Idle through LoadingContext,
 * Selecting, Confirming and Preparing to Active. LoadingContext, Preparing and Cancelling hold the
 * operation id that an answer must match to be accepted. The cases from CreateRecoveryBlocked on
 * track an earlier create that is still unsettled and hold no data.
 */
#pragma once

#include <string>
#include <variant>

#include "association/MeetingContext.h"
#include "core/Uuid.h"

namespace lw {

// The meeting the user chose for an associated recording.
struct AssociatedRecordingPlan {
  MeetingContextRecommendation recommendation;
  bool operator==(const AssociatedRecordingPlan&) const = default;
};

// The server recording an associated capture records; heartbeats and cancellations name it.
struct AssociatedCaptureActive {
  std::string recordingID;
  bool operator==(const AssociatedCaptureActive&) const = default;
};

namespace associated {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct LoadingContext {
  Uuid operation;
  bool operator==(const LoadingContext&) const = default;
};
// Holds the response the choices came from, so an index is resolved against the same list.
struct Selecting {
  MeetingContextResponse context;
  bool operator==(const Selecting&) const = default;
};
struct Confirming {
  AssociatedRecordingPlan plan;
  bool operator==(const Confirming&) const = default;
};
struct Preparing {
  AssociatedRecordingPlan plan;
  Uuid operation;
  bool operator==(const Preparing&) const = default;
};
// Plan and id are those of the unanswered create; a retry sends both again.
struct CreateOutcomeUnknown {
  AssociatedRecordingPlan plan;
  Uuid operation;
  bool operator==(const CreateOutcomeUnknown&) const = default;
};
struct Active {
  AssociatedCaptureActive active;
  bool operator==(const Active&) const = default;
};
struct Cancelling {
  AssociatedCaptureActive active;
  Uuid operation;
  bool operator==(const Cancelling&) const = default;
};
// The server definitely refused, yet the recording still stops locally.
struct CancellationRejected {
  AssociatedCaptureActive active;
  bool operator==(const CancellationRejected&) const = default;
};
// The operation is that of the attempt left open; a retry takes a new one.
struct CancellationUnknown {
  AssociatedCaptureActive active;
  Uuid operation;
  bool operator==(const CancellationUnknown&) const = default;
};
struct CancelledLocally {
  AssociatedCaptureActive active;
  bool operator==(const CancelledLocally&) const = default;
};
// Entered when a heartbeat fails during the recording, which then stops.
struct ClaimTruthUnknown {
  AssociatedCaptureActive active;
  bool operator==(const ClaimTruthUnknown&) const = default;
};
struct CreateRecoveryBlocked {
  bool operator==(const CreateRecoveryBlocked&) const = default;
};
struct LateCreateReconciliationPending {
  bool operator==(const LateCreateReconciliationPending&) const = default;
};
struct LateCreateReconciliationRejected {
  bool operator==(const LateCreateReconciliationRejected&) const = default;
};
struct LateCreateReconciliationUnknown {
  bool operator==(const LateCreateReconciliationUnknown&) const = default;
};
}  // namespace associated

using AssociatedCaptureFlow = std::variant<
    associated::Idle, associated::LoadingContext, associated::Selecting, associated::Confirming,
    associated::Preparing, associated::CreateOutcomeUnknown, associated::Active,
    associated::Cancelling, associated::CancellationRejected, associated::CancellationUnknown,
    associated::CancelledLocally, associated::ClaimTruthUnknown, associated::CreateRecoveryBlocked,
    associated::LateCreateReconciliationPending, associated::LateCreateReconciliationRejected,
    associated::LateCreateReconciliationUnknown>;

// No associated capture in flight: the cases that hold no context, plan or capture.
inline bool isAtRest(const AssociatedCaptureFlow& flow) {
  // Late reconciliation events may overwrite a flow for which this is true. A new case that holds
  // a plan, an operation or a capture must therefore stay off this list, or its data could be
  // lost.
  return std::holds_alternative<associated::Idle>(flow) ||
         std::holds_alternative<associated::CreateRecoveryBlocked>(flow) ||
         std::holds_alternative<associated::LateCreateReconciliationPending>(flow) ||
         std::holds_alternative<associated::LateCreateReconciliationRejected>(flow) ||
         std::holds_alternative<associated::LateCreateReconciliationUnknown>(flow);
}

}  // namespace lw
