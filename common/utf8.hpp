// Stepping through bytes that should be UTF-8, and repairing them when they are not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

struct Utf8Step {
  std::size_t length;   // bytes taken
  bool valid;           // a whole character; otherwise one maximal ill-formed part
  char32_t code_point;  // the character, when valid
};

// The character at the start of non-empty `bytes`. An ill-formed part is as long
// as its bytes still could have begun a character, so each part counts once.
Utf8Step next_utf8(std::string_view bytes);

// UTF-8 with every ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_utf8(std::string_view bytes);

}  // namespace common
