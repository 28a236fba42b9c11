/*
 * Splits a form-urlencoded text into key and value pairs and decodes each side. The split happens
 * on the raw text, so an encoded "&" or "=" never separates. Each side is decoded in one pass, so
 * a byte made by an escape is never read again.
 */
#include "web_api/models/form_urlencoded.hpp"

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace kestrova_srv::web_api::models {

namespace {

std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    // An escape needs both hex digits inside the text, so "%4" or "%zq" stays as written, and
    // "a%2Bb+c" gives "a+b c".
    bool escape =
        c == '%' && i + 2 < text.size() && common::hex_digit(text[i + 1]) >= 0 && common::hex_digit(text[i + 2]) >= 0;
    if (!escape) {
      bytes.push_back(c);
      continue;
    }
    bytes.push_back(static_cast<char>(common::hex_digit(text[i + 1]) << 4 | common::hex_digit(text[i + 2])));
    i += 2;
  }
  return common::lossy_utf8(bytes);
}

}  // namespace

std::vector<FormPair> parse_form_urlencoded(std::string_view text) {
  std::vector<FormPair> pairs;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    pairs.push_back({decode_component(key), decode_component(value)});
  }
  return pairs;
}

}  // namespace kestrova_srv::web_api::models
