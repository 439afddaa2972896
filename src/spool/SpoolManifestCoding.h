#pragma once

// JSON form of the manifest and its records. The writer emits one compact object with the keys in
// the manifest's table order; the reader checks the size, the syntax, every object's exact key
// set, then decodes the typed fields and validates the result.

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

// The exact key sets of every object of the document (invalidManifest on the first breach).
void validateManifestKeys(const json::Value& document);

// Typed decoding alone, for a manifest nested in another record: only the timeline's and each
// timing's own key sets are tested. Throws SpoolError or the JSON layer's errors; no validation.
SpoolManifest decodeManifestFields(const json::Value& document);

// Typed decoding of one part object in the manifest's form (see decodeManifestFields).
SpoolPart decodeSpoolPart(const json::Value& object);

// Which members the writer emits: all of them, as stored, or only those the local manifest digest
// covers (what is fixed once the recording is sealed).
enum class ManifestCoverage { stored, sealed };

// The document as the writer emits it, and its compact text. Neither validates.
OrderedJson encodeManifestObject(const SpoolManifest& manifest,
                                 ManifestCoverage coverage = ManifestCoverage::stored);
std::string encodeManifest(const SpoolManifest& manifest);
OrderedJson encodeSpoolPart(const SpoolPart& part);

}  // namespace lw
