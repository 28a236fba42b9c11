/*
 * Builds debug strings: texts become quoted and escaped, paths are quoted through their native
 * string, and byte spans become bracketed decimal lists.
 */
#include "util/debug_text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace velloc::util {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Reading each byte as unsigned char keeps bytes of 0x80 and up non-negative, so they are copied
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_path(const std::filesystem::path& path) {
  return debug_quote(path.native());
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Five characters per byte covers up to three digits plus the ", " separator.
  out.reserve(2 + bytes.size() * 5);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace velloc::util
