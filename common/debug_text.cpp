/*
 * Renders text, paths and byte spans for log lines. debug_quote walks the text one UTF-8 step at a
 * time. A valid character goes through append_char, which escapes a few characters by name and
 * hides others by code point through printable. Each byte of an invalid step becomes \xhh.
 * shortened bounds a text's length without splitting a character.
 */
#include "common/debug_text.hpp"

#include <fmt/format.h>

#include <iterator>

#include "common/utf8.hpp"

namespace common {

namespace {

// Characters that show nothing or move the text around: controls, format and
// separator characters, private use and noncharacters.
bool printable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x00, 0x1F},        {0x7F, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
      {0x200B, 0x200F},    {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  // The last two code points of every plane, such as 0xFFFE and 0x1FFFF (0x1FFFF & 0xFFFE ==
  // 0xFFFE), are hidden without a table entry of their own.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kHidden)
    if (c >= r.first && c <= r.last) return false;
  return true;
}

void append_char(std::string& out, std::string_view bytes, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (printable(c))
    out.append(bytes);
  else
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    Utf8Step step = next_utf8(text);
    if (step.valid) {
      append_char(out, text.substr(0, step.length), step.code_point);
    } else {
      // Each byte of an invalid step is escaped on its own, so the bytes F0 9F 98 become
      // \xf0\x9f\x98.
      for (unsigned char byte : text.substr(0, step.length)) out += fmt::format("\\x{:02x}", byte);
    }
    text.remove_prefix(step.length);
  }
  out.push_back('"');
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return debug_quote(path.native()); }

namespace {

std::string byte_list(std::span<const std::uint8_t> bytes, std::string_view each) {
  std::string out;
  // A decimal byte takes at most three digits plus ", ", hence five per byte, and two more for the
  // brackets.
  out.reserve(2 + bytes.size() * 5);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), fmt::runtime(each), bytes[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string debug_bytes(std::span<const std::uint8_t> bytes) { return byte_list(bytes, "{}"); }

std::string debug_hex_bytes(std::span<const std::uint8_t> bytes) { return byte_list(bytes, "{:02X}"); }

std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // A continuation byte would begin the part left out inside a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} ... ({} of {} bytes)", text.substr(0, cut), cut, text.size());
}

}  // namespace common
