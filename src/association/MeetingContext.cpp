/*
 * Encodes the meeting-context request and decodes the deployment's answer. The response decoder
 * hands the recommendation and each alternative to the same recommendation decoder, so both obey
 * the same rules, and one bad entry fails the whole answer. Key sets are judged before member
 * values, and values before anything is returned. The description text is built separately so that
 * the token stays out of it.
 */
#include "association/MeetingContext.h"

#include "association/AssociatedCaptureClaimError.h"
#include "core/Json.h"
#include "records/RecordingValidators.h"
#include "records/WireJson.h"

namespace lw {
namespace {

constexpr std::size_t kMinAssociationTokenBytes = 43;
constexpr std::size_t kMaxAssociationTokenBytes = 128;
constexpr std::size_t kMaxBundleIDBytes = 255;

void require(bool rule) {
  if (!rule) throw AssociatedCaptureClaimError::malformedResponse();
}

// The limit counts bytes, not characters. Empty text is refused, so a target without a bundle ID
// has to leave the member out.
bool isBundleID(std::string_view text) {
  return !text.empty() && text.size() <= kMaxBundleIDBytes && !records::containsNonBundleIDCharacter(text);
}

// Absence passes; text that is present, even empty text, has to parse as a timestamp.
bool isAbsentOrTimestamp(const std::optional<std::string>& text) {
  return !text || records::isRFC3339UTCTimestamp(*text);
}

}  // namespace

json::Value MeetingContextTarget::toJson() const {
  json::Value json = json::Value::object();
  json["platform"] = platform;
  json["classification"] = classification;
  // The key is added only for a value, since assigning an empty optional could not express a
  // missing member.
  if (bundleID) json["bundle_id"] = *bundleID;
  return json;
}

MeetingContextTarget MeetingContextTarget::fromJson(const json::Value& value) {
  // Unknown keys first; then each member in its turn, an absent one a JSON error.
  json::ObjectMapper mapper(value);
  const auto platform = mapper.laterOptional("platform");
  const auto classification = mapper.laterOptional("classification");
  const auto bundleID = mapper.laterOptional("bundle_id");
  mapper.finish([] { require(false); });
  MeetingContextTarget target{platform.string(), classification.string(),
                              bundleID.optionalString()};
  // The default value of the platform field does not help here: the member is read from the body
  // and must equal the constant.
  require(target.platform == kPlatform);
  require(records::isOneOf(target.classification, kClassifications));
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
  // Unknown keys first; then each member in its turn, an absent one a JSON error. Members are read
  // in the wire's key order, which differs from the field order.
  json::ObjectMapper mapper(value);
  const auto typeMember = mapper.laterOptional("association_type");
  const auto tokenMember = mapper.laterOptional("association_token");
  const auto labelMember = mapper.laterOptional("display_label");
  const auto startsAtMember = mapper.laterOptional("starts_at");
  const auto endsAtMember = mapper.laterOptional("ends_at");
  mapper.finish([] { require(false); });
  // Each member is read in its own statement because a braced initializer evaluates in field
  // order, label before token. With both mistyped, the token's error has to come first.
  std::string associationType = typeMember.string();
  std::string associationToken = tokenMember.string();
  std::string displayLabel = labelMember.string();
  std::optional<std::string> startsAt = startsAtMember.optionalString();
  std::optional<std::string> endsAt = endsAtMember.optionalString();
  require(records::isOneOf(associationType, kAssociationTypes));
  require(records::isBoundedToken(associationToken, kMinAssociationTokenBytes, kMaxAssociationTokenBytes));
  require(!displayLabel.empty() && displayLabel.size() <= kMaxDisplayLabelBytes);
  require(isAbsentOrTimestamp(startsAt));
  // Each time is checked alone; the two are not compared, so an end before the start passes.
  require(isAbsentOrTimestamp(endsAt));
  return MeetingContextRecommendation{std::move(associationType), std::move(displayLabel), std::move(startsAt),
                                      std::move(endsAt), std::move(associationToken)};
}

// The times are left out of the text as well as the token. The label appears in full.
std::string description(const MeetingContextRecommendation& recommendation) {
  return "MeetingContextRecommendation(associationType: " + recommendation.associationType +
         ", displayLabel: " + recommendation.displayLabel + ", associationToken: [REDACTED])";
}

MeetingContextResponse MeetingContextResponse::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  const auto recommendation = mapper.later("recommendation");
  const auto alternativesMember = mapper.later("alternatives");
  mapper.finish([] { require(false); });
  MeetingContextResponse response;
  // The recommendation may be null, and the field then stays empty. Alternatives are still decoded
  // in that case and can be returned without a recommendation.
  if (recommendation.isPresent()) {
    response.recommendation = MeetingContextRecommendation::fromJson(recommendation.object());
  }
  const json::Value& alternatives = alternativesMember.array();
  // The count is checked before any entry is decoded: four alternatives fail at once, even if the
  // first is itself malformed.
  require(alternatives.size() <= kMaxAlternatives);
  for (const json::Value& alternative : alternatives) {
    response.alternatives.push_back(MeetingContextRecommendation::fromJson(alternative));
  }
  return response;
}

}  // namespace lw
