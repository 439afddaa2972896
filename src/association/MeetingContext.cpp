#include "association/MeetingContext.h"

#include "association/AssociatedCaptureClaimError.h"
#include "core/Json.h"
#include "upload_api/RecordingValidators.h"
#include "upload_api/WireJson.h"

namespace lw {
namespace {

constexpr std::size_t kMinAssociationTokenBytes = 43;
constexpr std::size_t kMaxAssociationTokenBytes = 128;
constexpr std::size_t kMaxBundleIDBytes = 255;

void require(bool rule) {
  if (!rule) throw AssociatedCaptureClaimError::malformedResponse();
}

bool isBundleID(std::string_view text) {
  return !text.empty() && text.size() <= kMaxBundleIDBytes && !upload_api::containsNonBundleIDCharacter(text);
}

bool isAbsentOrTimestamp(const std::optional<std::string>& text) {
  return !text || upload_api::isRFC3339UTCTimestamp(*text);
}

}  // namespace

json::Value MeetingContextTarget::toJson() const {
  json::Value json = json::Value::object();
  json["platform"] = platform;
  json["classification"] = classification;
  if (bundleID) json["bundle_id"] = *bundleID;
  return json;
}

MeetingContextTarget MeetingContextTarget::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  require(upload_api::hasOnlyKeys(value, {"platform", "classification", "bundle_id"}));
  MeetingContextTarget target{reader.string("platform"), reader.string("classification"),
                              reader.optionalString("bundle_id")};
  require(target.platform == kPlatform);
  require(upload_api::isOneOf(target.classification, kClassifications));
  require(!target.bundleID || isBundleID(*target.bundleID));
  return target;
}

json::Value MeetingContextRequest::toJson() const {
  json::Value json = json::Value::object();
  json["protocol_version"] = protocolVersion;
  json["observed_at"] = observedAt;
  json["target"] = target.toJson();
  return json;
}

MeetingContextRecommendation MeetingContextRecommendation::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  require(upload_api::hasOnlyKeys(
      value, {"association_type", "association_token", "display_label", "starts_at", "ends_at"}));
  // Members are read in the wire's key order, which differs from the field order.
  std::string associationType = reader.string("association_type");
  std::string associationToken = reader.string("association_token");
  std::string displayLabel = reader.string("display_label");
  std::optional<std::string> startsAt = reader.optionalString("starts_at");
  std::optional<std::string> endsAt = reader.optionalString("ends_at");
  require(upload_api::isOneOf(associationType, kAssociationTypes));
  require(upload_api::isBoundedToken(associationToken, kMinAssociationTokenBytes, kMaxAssociationTokenBytes));
  require(!displayLabel.empty() && displayLabel.size() <= kMaxDisplayLabelBytes);
  require(isAbsentOrTimestamp(startsAt));
  require(isAbsentOrTimestamp(endsAt));
  return MeetingContextRecommendation{std::move(associationType), std::move(displayLabel), std::move(startsAt),
                                      std::move(endsAt), std::move(associationToken)};
}

std::string description(const MeetingContextRecommendation& recommendation) {
  return "MeetingContextRecommendation(associationType: " + recommendation.associationType +
         ", displayLabel: " + recommendation.displayLabel + ", associationToken: [REDACTED])";
}

MeetingContextResponse MeetingContextResponse::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  require(upload_api::hasExactKeys(value, {"recommendation", "alternatives"}));
  MeetingContextResponse response;
  if (!reader.isNull("recommendation")) {
    response.recommendation = MeetingContextRecommendation::fromJson(reader.object("recommendation"));
  }
  const json::Value& alternatives = reader.array("alternatives");
  require(alternatives.size() <= kMaxAlternatives);
  for (const json::Value& alternative : alternatives) {
    response.alternatives.push_back(MeetingContextRecommendation::fromJson(alternative));
  }
  return response;
}

}  // namespace lw
