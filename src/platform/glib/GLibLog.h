#pragma once

// GLib's own messages (a "GLib-GIO-CRITICAL" from libsecret, a GDBus warning) go through the
// project's log, in the category "glib" with the message's domain, instead of straight to
// standard error. Debug and info messages only where GLib's own rule (G_MESSAGES_DEBUG) would
// show them.

#include <memory>
#include <string_view>

#include "core/Log.h"

namespace lw {

inline constexpr std::string_view kGLibLogCategory = "glib";

// Routes GLib's structured log, and through it g_log()'s, to `sink` for the rest of the process,
// on every thread. GLib takes one log writer per process: call this once, before GLib is used.
void routeGLibLog(std::shared_ptr<LogSink> sink);

}  // namespace lw
