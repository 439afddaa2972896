#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

// A 128-bit UUID. Version 4 values come from an injected RandomSource (core/Random.h).
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // The version-4 UUID made of these random bytes: version and variant bits are set.
  static Uuid version4(Bytes bytes);
  // Parses the 36-character 8-4-4-4-12 form, in either case.
  static std::optional<Uuid> parse(std::string_view text);

  std::string lowercaseString() const;
  std::string uppercaseString() const;
  const Bytes& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace lw

template <>
struct std::hash<lw::Uuid> {
  std::size_t operator()(const lw::Uuid& uuid) const noexcept {
    std::size_t h = 1469598103934665603ULL;
    for (auto b : uuid.bytes()) h = (h ^ b) * 1099511628211ULL;
    return h;
  }
};
