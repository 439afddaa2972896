#include "spool/SpoolTrack.h"

#include <string>

namespace lw {

std::string_view toString(SpoolTrack track) {
  return track == SpoolTrack::system ? "system" : "microphone";
}

std::optional<SpoolTrack> parseSpoolTrack(std::string_view text) {
  if (text == "microphone") {
    return SpoolTrack::microphone;
  }
  if (text == "system") {
    return SpoolTrack::system;
  }
  return std::nullopt;
}

SpoolTrack spoolTrackFromJson(const json::Value& value, std::string_view key) {
  const auto track = parseSpoolTrack(json::asString(value, key));
  if (!track) {
    throw json::JsonError(json::JsonError::Reason::invalidValue, std::string(key));
  }
  return *track;
}

SpoolTrack spoolTrackMember(const json::ObjectReader& reader, std::string_view key) {
  return spoolTrackFromJson(reader.value(key), key);
}

}  // namespace lw
