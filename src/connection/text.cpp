/*
 * Helpers for NUL-padded driver text fields, with UTF-8 checks delegated to common.
 */
#include "connection/text.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace kestrova_srv::connection {

// The view stops at the first NUL, e.g. {'a','b','\0','c'} gives "ab".
std::string_view until_nul(std::span<const char> field) {
  auto end = std::find(field.begin(), field.end(), '\0');
  return std::string_view(field.data(), static_cast<std::size_t>(end - field.begin()));
}

std::string lossy_utf8(std::string_view bytes) { return common::lossy_utf8(bytes); }

std::optional<std::string> strict_utf8(std::string_view bytes) {
  if (!common::is_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace kestrova_srv::connection
