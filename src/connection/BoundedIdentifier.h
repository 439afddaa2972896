#pragma once

// The identifier rules shared by the records of the whole system.
//
// An identifier character is one of the bytes A-Z, a-z, 0-9, "_" and "-". Lengths count UTF-8
// bytes, and every byte of a multi-byte sequence is a non-identifier byte, so no letter outside
// ASCII can slip through.

#include <string_view>

#include "records/RecordingValidators.h"

namespace lw {

// 8 to 128 identifier characters: device, deployment, recording, request and evidence ids. One
// rule for the whole system, kept with the other record validators.
using records::isBoundedIdentifier;

// 1 to 128 identifier characters: the code of a server error body.
bool isBoundedCode(std::string_view text);

}  // namespace lw
