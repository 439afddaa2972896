#include "capture/SystemCaptureClocks.h"

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace lw {
namespace {

// A zone name as the tz database spells it ("Europe/Berlin", "UTC"), not a path or a rule.
bool isZoneName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '/') return false;
  for (const char c : name) {
    if (c < 32 || c > 126 || c == ',') return false;
  }
  return name.find("..") == std::string_view::npos;
}

// The zone a zone file stands for: its path below "zoneinfo/", or that of the file a link such
// as /etc/localtime points to.
std::string zoneFromPath(const std::string& path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  std::string resolved = path;
  if (resolved.rfind(kMarker) == std::string::npos) {
    std::error_code error;
    resolved = std::filesystem::read_symlink(path, error).string();
  }
  const std::size_t at = resolved.rfind(kMarker);
  if (at == std::string::npos) return {};
  const std::string name = resolved.substr(at + kMarker.size());
  return isZoneName(name) ? name : std::string();
}

// The zone TZ names: a zone name, or a zone file's path. Empty TZ is UTC; a rule such as
// "CET-1CEST,M3.5.0,M10.5.0/3" names no zone.
std::string zoneFromEnvironment(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  if (tz.empty()) return "UTC";
  if (tz.front() == '/') return zoneFromPath(std::string(tz));
  return isZoneName(tz) ? std::string(tz) : std::string();
}

std::string zoneFromTimezoneFile() {
  std::ifstream file("/etc/timezone");
  std::string name;
  if (!std::getline(file, name)) return {};
  return isZoneName(name) ? name : std::string();
}

}  // namespace

std::uint64_t SystemCaptureRecordingClock::now() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

CaptureTimeZone currentCaptureTimeZone(WallDate date) {
  // tzset picks up a changed TZ or /etc/localtime before the offset is computed.
  ::tzset();
  const time_t seconds =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
  tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return CaptureTimeZone{"UTC", 0};
  CaptureTimeZone zone;
  zone.utcOffsetSeconds = local.tm_gmtoff;
  if (const char* tz = std::getenv("TZ")) {
    zone.identifier = zoneFromEnvironment(tz);
  } else {
    zone.identifier = zoneFromPath("/etc/localtime");
    if (zone.identifier.empty()) zone.identifier = zoneFromTimezoneFile();
  }
  if (zone.identifier.empty() && local.tm_zone != nullptr && isZoneName(local.tm_zone)) zone.identifier = local.tm_zone;
  if (zone.identifier.empty()) zone.identifier = "UTC";
  return zone;
}

CaptureStartInstant SystemCaptureStartClock::now() const {
  const WallDate date = clock_.wallNow();
  CaptureTimeZone zone = currentCaptureTimeZone(date);
  return CaptureStartInstant{date, std::move(zone.identifier), zone.utcOffsetSeconds};
}

}  // namespace lw
