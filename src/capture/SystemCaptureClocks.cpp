#include "capture/SystemCaptureClocks.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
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

std::string zoneFromEnvironment() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return {};
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  return isZoneName(name) ? std::string(name) : std::string();
}

std::string zoneFromLocaltimeLink() {
  std::array<char, 512> target{};
  const ssize_t length = ::readlink("/etc/localtime", target.data(), target.size() - 1);
  if (length <= 0) return {};
  const std::string_view path(target.data(), static_cast<std::size_t>(length));
  constexpr std::string_view kMarker = "zoneinfo/";
  const std::size_t at = path.rfind(kMarker);
  if (at == std::string_view::npos) return {};
  const std::string_view name = path.substr(at + kMarker.size());
  return isZoneName(name) ? std::string(name) : std::string();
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
  zone.identifier = zoneFromEnvironment();
  if (zone.identifier.empty() && std::getenv("TZ") == nullptr) zone.identifier = zoneFromLocaltimeLink();
  if (zone.identifier.empty() && std::getenv("TZ") == nullptr) zone.identifier = zoneFromTimezoneFile();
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
