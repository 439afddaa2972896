#include "records/RecordingUploadError.h"

namespace lw {

namespace {

struct CaseName {
  const char* operator()(const RecordingUploadError::Retryable&) const { return "retryable"; }
  const char* operator()(const RecordingUploadError::ActionRequired&) const {
    return "actionRequired";
  }
  const char* operator()(const RecordingUploadError::InvalidRequest&) const {
    return "invalidRequest";
  }
  const char* operator()(const RecordingUploadError::MalformedResponse&) const {
    return "malformedResponse";
  }
  const char* operator()(const RecordingUploadError::Unauthorized&) const { return "unauthorized"; }
  const char* operator()(const RecordingUploadError::Revoked&) const { return "revoked"; }
  const char* operator()(const RecordingUploadError::RecoveryExpired&) const {
    return "recoveryExpired";
  }
  const char* operator()(const RecordingUploadError::Cancelled&) const { return "cancelled"; }
  const char* operator()(const RecordingUploadError::UnknownOutcome&) const {
    return "unknownOutcome";
  }
  const char* operator()(const RecordingUploadError::Rejected&) const { return "rejected"; }
};

}  // namespace

std::string toString(const RecordingUploadError::Case& errorCase) {
  return std::visit(CaseName{}, errorCase);
}

RecordingUploadError::RecordingUploadError(Case errorCase)
    : std::runtime_error("RecordingUploadError." + toString(errorCase)),
      case_(std::move(errorCase)) {}

}  // namespace lw
