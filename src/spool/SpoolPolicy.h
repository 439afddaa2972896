#pragma once

#include <cstdint>

namespace lw {

// The spool's capacity policy, in bytes. One value in every build.
struct SpoolPolicy {
  std::int64_t quotaBytes = 1'073'741'824;      // 1 GiB of spool in all
  std::int64_t warningBytes = 134'217'728;      // 128 MiB left: near the limit
  std::int64_t minimumFreeBytes = 67'108'864;   // 64 MiB the volume must keep free
  std::int64_t maximumPartBytes = 8'388'608;    // 8 MiB of plaintext per part
  friend bool operator==(const SpoolPolicy&, const SpoolPolicy&) = default;
};

}  // namespace lw
