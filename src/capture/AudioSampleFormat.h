#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Json.h"

namespace lw {

// The width of one sample in bytes is the raw value; captured audio is always 32-bit float.
enum class PCMScalarType : std::int64_t { float32 = 4 };

enum class AudioPacketLayout { packedInterleaved, planarUnsupported };

std::string_view toString(AudioPacketLayout layout);

struct AudioSampleFormat {
  std::int64_t sampleRate = 48'000;  // Hz
  std::int64_t channels = 1;
  PCMScalarType scalarType = PCMScalarType::float32;
  AudioPacketLayout layout = AudioPacketLayout::packedInterleaved;

  bool operator==(const AudioSampleFormat&) const = default;
};

// The format every capture path starts from: 48 kHz mono float, interleaved.
inline constexpr AudioSampleFormat kDefaultCaptureFormat{};

// Coding of the coded formats: the scalar type is the number 4, the layout an object with
// exactly one key, its case name, holding an empty object.
json::Value pcmScalarTypeToJson(PCMScalarType type);
// Only 4; anything else is a json::JsonError naming `key`.
PCMScalarType pcmScalarTypeFromJson(const json::Value& value, std::string_view key);

json::Value audioPacketLayoutToJson(AudioPacketLayout layout);
// Keys other than the case names are ignored; unless exactly one case name is present this
// throws AudioPacketLayoutKeyCountError. A non-object is a json::JsonError (wrongType).
AudioPacketLayout audioPacketLayoutFromJson(const json::Value& value, std::string_view key);

// A type mismatch that says why: the object named no case or several.
class AudioPacketLayoutKeyCountError : public json::JsonError {
 public:
  explicit AudioPacketLayoutKeyCountError(std::string key)
      : json::JsonError(json::JsonError::Reason::wrongType, std::move(key)) {}
  const char* what() const noexcept override { return "Invalid number of keys found, expected one."; }
};

}  // namespace lw
