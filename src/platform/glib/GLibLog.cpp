#include "platform/glib/GLibLog.h"

#include <glib.h>

#include <optional>
#include <string>
#include <utility>

namespace lw {

namespace {

std::optional<LogLevel> levelOf(GLogLevelFlags glibLevel) {
  if ((glibLevel & G_LOG_LEVEL_ERROR) != 0) return LogLevel::fault;
  if ((glibLevel & G_LOG_LEVEL_CRITICAL) != 0) return LogLevel::error;
  if ((glibLevel & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) != 0) return LogLevel::notice;
  if ((glibLevel & G_LOG_LEVEL_INFO) != 0) return LogLevel::info;
  if ((glibLevel & G_LOG_LEVEL_DEBUG) != 0) return LogLevel::debug;
  return std::nullopt;
}

// A field's text; GLib marks text fields with a length of -1.
std::string textOf(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput writeToSink(GLogLevelFlags glibLevel, const GLogField* fields, gsize count, gpointer data) {
  const std::optional<LogLevel> level = levelOf(glibLevel);
  const auto& sink = *static_cast<const std::shared_ptr<LogSink>*>(data);
  if (!level || !sink->isEnabled(*level)) return G_LOG_WRITER_HANDLED;
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = textOf(fields[i]);
    if (key == "MESSAGE") message = textOf(fields[i]);
  }
  // GLib's libraries log debug messages all the time and show them only when asked to.
  const char* domainName = domain.empty() ? nullptr : domain.c_str();
  if (*level <= LogLevel::info && g_log_writer_default_would_drop(glibLevel, domainName)) return G_LOG_WRITER_HANDLED;
  const std::string_view shownDomain = domain.empty() ? std::string_view("GLib") : std::string_view(domain);
  sink->write(*level, kGLibLogCategory, renderLogMessage("%{public}s: %{public}s", {shownDomain, message}));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void routeGLibLog(std::shared_ptr<LogSink> sink) {
  if (!sink) return;
  // GLib keeps the writer and its data for the rest of the process.
  g_log_set_writer_func(&writeToSink, new std::shared_ptr<LogSink>(std::move(sink)),
                        [](gpointer data) { delete static_cast<std::shared_ptr<LogSink>*>(data); });
}

}  // namespace lw
