#pragma once

namespace lw {

// A system permission as last read.
enum class PermissionStatus { notDetermined, granted, denied, unavailable };

// The permissions whose system settings pane the application can open.
enum class PermissionKind { microphone, applicationAudio };

}  // namespace lw
