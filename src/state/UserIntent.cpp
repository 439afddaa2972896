/*
 * Gives UserIntent its OneOf instantiation and its hash. The hash starts from the case position
 * and mixes in the payload, which is found by member name at compile time.
 */
#include "state/UserIntent.h"

#include <type_traits>

#include "state/OneOfDefinitions.h"

namespace lw {

template class OneOf<UserIntentCases>;

namespace {

// The shifts make the result depend on the order of mixing, so position and payload are not
// interchangeable.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Every intent holds at most one payload member.
template <class Case>
std::size_t payloadHash(const Case& payload) {
  if constexpr (requires { payload.candidate; }) {
    // The id alone is hashed; candidates that differ elsewhere may share a hash, which costs a
    // collision but not correctness.
    return std::hash<std::string>{}(payload.candidate.id);
  } else if constexpr (requires { payload.attempt; }) {
    return std::hash<Uuid>{}(payload.attempt);
  } else if constexpr (requires { payload.address; }) {
    return std::hash<std::string>{}(payload.address);
  } else if constexpr (requires { payload.recordingID; }) {
    return std::hash<std::string>{}(payload.recordingID);
  } else if constexpr (requires { payload.enabled; }) {
    return payload.enabled ? 1 : 0;
  } else if constexpr (requires { payload.index; }) {
    return std::hash<std::int64_t>{}(payload.index);
  } else if constexpr (requires { payload.delay; }) {
    return static_cast<std::size_t>(seconds(payload.delay));
  } else if constexpr (requires { payload.kind; }) {
    return static_cast<std::size_t>(payload.kind);
  } else {
    // A payload member not mixed in above would give unequal intents equal hashes.
    static_assert(std::is_empty_v<Case>);
    return 0;
  }
}

}  // namespace

std::size_t hashValue(const UserIntent& intent) {
  // The position separates cases with equal payloads, such as the empty ones.
  std::size_t seed = std::hash<std::size_t>{}(intent.index());
  combine(seed, intent.visit([](const auto& payload) { return payloadHash(payload); }));
  return seed;
}

}  // namespace lw
