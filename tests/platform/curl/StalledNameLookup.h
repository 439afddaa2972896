#pragma once

// Name lookups that hang, as on a captive or broken network: the test binary's own getaddrinfo
// holds every lookup of a name under kStalledDomain until the test lets go (or a few seconds
// pass, so that a transport that waits for it cannot hang the run); other names go to the C
// library's.

#include <cstddef>

namespace lw::test {

inline constexpr const char* kStalledDomain = ".stalled-lookup.test";

// How many lookups are being held right now.
std::size_t stalledLookups();
// Waits, a few seconds at most, until `count` lookups are held.
bool waitForStalledLookups(std::size_t count);
// Lets every held lookup fail, and the next ones too until holdLookups().
void releaseStalledLookups();
void holdLookups();

}  // namespace lw::test
