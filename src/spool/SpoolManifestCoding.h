#pragma once

// JSON form of the manifest and its records. The writer emits one compact object with the keys in
// the manifest's table order; the reader checks the size, the syntax, every object's exact key
// set and typed fields (each key named once, by its read), then validates the result.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "spool/SpoolManifest.h"

namespace lw {

using OrderedJson = nlohmann::ordered_json;

// Reads a manifest document. Size, syntax and key-set faults and every decoding fault are
// invalidManifest; the errors of SpoolManifest::validate keep their case.
SpoolManifest decodeManifest(std::string_view bytes);

// Typed decoding alone, for a manifest nested in another record: only the timeline's, the
// timings', the gaps' and the time zone's own key sets are tested. Throws SpoolError or the JSON
// layer's errors; no validation.
SpoolManifest decodeManifestFields(const json::Value& document);

// One part object in the manifest's form, its key sets (cipher and codec included) exact.
// Throws SpoolError or the JSON layer's errors; no validation.
SpoolPart decodeSpoolPart(const json::Value& object);

// Which members the writer emits: all of them, as stored, or only those the local manifest digest
// covers (what is fixed once the recording is sealed).
enum class ManifestCoverage { stored, sealed };

// The document as the writer emits it, and its compact text. Neither validates.
OrderedJson encodeManifestObject(const SpoolManifest& manifest,
                                 ManifestCoverage coverage = ManifestCoverage::stored);
std::string encodeManifest(const SpoolManifest& manifest);
OrderedJson encodeSpoolPart(const SpoolPart& part);

// encodeManifest's text cut around the parts: `before` ends with the parts array's opening
// bracket and `after` begins with its closing one, so that `before`, the parts' own texts joined
// by commas and `after` make the text encodeManifest gives. The parts themselves are not encoded.
struct SplitManifestText {
  std::string before;
  std::string after;
};
SplitManifestText encodeManifestAroundParts(const SpoolManifest& manifest);

}  // namespace lw
