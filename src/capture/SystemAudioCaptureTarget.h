#pragma once

// What the system-track capturer records: the whole mix, or (for diagnostics only) the audio of
// some applications. Production always records the mix.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace lw {

namespace application_audio_selector {
struct BundleIDs {
  std::vector<std::string> ids;
  bool operator==(const BundleIDs&) const = default;
};
// An application's audio objects are named by its process ids: the audio server finds the
// application's output streams by the process behind them.
struct AudioObjectIDs {
  std::vector<std::uint32_t> ids;
  bool operator==(const AudioObjectIDs&) const = default;
};
}  // namespace application_audio_selector

using ApplicationAudioSelector =
    std::variant<application_audio_selector::BundleIDs, application_audio_selector::AudioObjectIDs>;

enum class CaptureBackend { audioObjectIDs, bundleIDs };

struct ResolvedApplicationAudioTarget {
  ApplicationAudioSelector selector;
  CaptureBackend backend = CaptureBackend::audioObjectIDs;
  bool operator==(const ResolvedApplicationAudioTarget&) const = default;
};

namespace system_audio_capture_target {
struct GlobalMix {
  bool operator==(const GlobalMix&) const = default;
};
struct DiagnosticApplication {
  ResolvedApplicationAudioTarget target;
  bool operator==(const DiagnosticApplication&) const = default;
};
}  // namespace system_audio_capture_target

using SystemAudioCaptureTarget =
    std::variant<system_audio_capture_target::GlobalMix, system_audio_capture_target::DiagnosticApplication>;

// What a capture session's system track records in every run.
enum class SystemTrackCaptureScope { globalMix, diagnosticApplication };

}  // namespace lw
