#pragma once

// The two tracks of a recording. Raw values, JSON form and path segment are the same text.

#include <optional>
#include <string_view>

#include "core/Json.h"

namespace lw {

enum class SpoolTrack { microphone, system };

std::string_view toString(SpoolTrack track);
// Exact, case-sensitive; nullopt for any other text.
std::optional<SpoolTrack> parseSpoolTrack(std::string_view text);

// Reads a track member; an absent, non-string or unknown value is a json::JsonError.
SpoolTrack spoolTrackMember(const json::ObjectReader& reader, std::string_view key);
SpoolTrack spoolTrackMember(json::ObjectMapper& mapper, std::string_view key);
SpoolTrack spoolTrackFromJson(const json::Value& value, std::string_view key);

}  // namespace lw
