#include "capture/AudioSampleFormat.h"

#include "core/Check.h"

#include <optional>

namespace lw {

std::string_view toString(AudioPacketLayout layout) {
  switch (layout) {
    case AudioPacketLayout::packedInterleaved:
      return "packedInterleaved";
    case AudioPacketLayout::planarUnsupported:
      return "planarUnsupported";
  }
  LW_UNREACHABLE("every layout is listed above");
}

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
  for (AudioPacketLayout layout : {AudioPacketLayout::packedInterleaved, AudioPacketLayout::planarUnsupported}) {
    if (value.contains(toString(layout))) {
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
