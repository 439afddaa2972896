#include "capture/AudioSampleFormat.h"

#include "core/Spellings.h"

#include <optional>

namespace lw {

namespace {

constexpr Spellings<AudioPacketLayout, 2> kLayouts{{
    {AudioPacketLayout::packedInterleaved, "packedInterleaved"},
    {AudioPacketLayout::planarUnsupported, "planarUnsupported"},
}};

}  // namespace

std::string_view toString(AudioPacketLayout layout) { return spell(kLayouts, layout); }

json::Value pcmScalarTypeToJson(PCMScalarType type) { return static_cast<std::int64_t>(type); }

PCMScalarType pcmScalarTypeFromJson(const json::Value& value, std::string_view key) {
  std::int64_t width = json::asInteger(value, key, 4, 4);
  return static_cast<PCMScalarType>(width);
}

json::Value audioPacketLayoutToJson(AudioPacketLayout layout) {
  json::Value object = json::Value::object();
  object[std::string(toString(layout))] = json::Value::object();
  return object;
}

AudioPacketLayout audioPacketLayoutFromJson(const json::Value& value, std::string_view key) {
  if (!value.is_object()) throw json::JsonError(json::JsonError::Reason::wrongType, std::string(key));
  std::optional<AudioPacketLayout> found;
  int caseKeys = 0;
  for (const auto& [layout, text] : kLayouts) {
    if (value.contains(text)) {
      ++caseKeys;
      found = layout;
    }
  }
  if (caseKeys != 1) throw AudioPacketLayoutKeyCountError(std::string(key));
  // The case carries no payload, but its value must still be an object.
  if (!value.at(toString(*found)).is_object()) {
    throw json::JsonError(json::JsonError::Reason::wrongType, std::string(key));
  }
  return *found;
}

}  // namespace lw
