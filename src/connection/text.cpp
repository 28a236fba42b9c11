#include "connection/text.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrova_srv::connection {

std::string_view until_nul(std::span<const char> field) {
  auto end = std::find(field.begin(), field.end(), '\0');
  return std::string_view(field.data(), static_cast<std::size_t>(end - field.begin()));
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Scan {
  std::size_t length;  // bytes taken
  bool valid;          // a whole character; otherwise one maximal ill-formed part
};

// One character at the start of `bytes`. An ill-formed part is as long as its
// bytes still could have begun a character, so each part gets one replacement.
Scan scan(std::string_view bytes) {
  auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // surrogates are not characters
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {i, false};
    auto b = static_cast<std::uint8_t>(bytes[i]);
    bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return {i, false};
  }
  return {length, true};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Scan s = scan(bytes);
    if (s.valid)
      out.append(bytes.substr(0, s.length));
    else
      out.append(kReplacement);
    bytes.remove_prefix(s.length);
  }
  return out;
}

std::optional<std::string> strict_utf8(std::string_view bytes) {
  for (std::string_view rest = bytes; !rest.empty();) {
    Scan s = scan(rest);
    if (!s.valid) return std::nullopt;
    rest.remove_prefix(s.length);
  }
  return std::string(bytes);
}

}  // namespace kestrova_srv::connection
