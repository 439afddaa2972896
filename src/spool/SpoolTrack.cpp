/*
 * Serves printing, parsing and JSON reading from one table of spellings, so they cannot drift
 * apart. Both member readers end in spoolTrackFromJson, which takes the key along with the value.
 */
#include "spool/SpoolTrack.h"

#include "core/Spellings.h"

namespace lw {

namespace {

// The size is written out: a new track needs a row here and a higher count.
constexpr Spellings<SpoolTrack, 2> kTracks{{
    {SpoolTrack::microphone, "microphone"},
    {SpoolTrack::system, "system"},
}};

}  // namespace

std::string_view toString(SpoolTrack track) { return spell(kTracks, track); }

std::optional<SpoolTrack> parseSpoolTrack(std::string_view text) {
  return parseSpelling(kTracks, text);
}

SpoolTrack spoolTrackFromJson(const json::Value& value, std::string_view key) {
  return json::asSpelled(value, key, kTracks);
}

SpoolTrack spoolTrackMember(const json::ObjectReader& reader, std::string_view key) {
  return spoolTrackFromJson(reader.value(key), key);
}

SpoolTrack spoolTrackMember(json::ObjectMapper& mapper, std::string_view key) {
  return mapper.member(key, [&](const json::Value& value) { return spoolTrackFromJson(value, key); });
}

}  // namespace lw
