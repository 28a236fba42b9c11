/*
 * Decides whether a Content-Type names JSON: parameters are cut at the first ';', blanks trimmed,
 * then type and subtype matched without regard to case.
 */
#include "web_api/http/media_type.hpp"

#include <algorithm>
#include <cctype>

namespace kestrova_srv::web_api::http {

namespace {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only text is lowered, so lower must already be lowercase.
bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!equals_lower(type, "application")) return false;
  if (equals_lower(subtype, "json")) return true;
  auto plus = subtype.rfind('+');
  // "Application/Problem+JSON; charset=utf-8" passes through this branch; plus > 0 rejects a bare
  // "+json" subtype.
  return plus != std::string_view::npos && plus > 0 && equals_lower(subtype.substr(plus + 1), "json");
}

}  // namespace kestrova_srv::web_api::http
