#pragma once

#include <span>
#include <string_view>

namespace lw {

// Every localization key the program shows: the state machine's presentation and status menu,
// the views, the menu, the prompts, the permission panel and the notifications. Each language's
// table holds a text for each of them; the tests hold the tables and the code to this list.
std::span<const std::string_view> localizationKeys();

// The keys whose texts take one value, with the name of its placeholder.
struct PlaceholderKey {
  std::string_view key;
  std::string_view placeholder;
};
std::span<const PlaceholderKey> placeholderKeys();

}  // namespace lw
