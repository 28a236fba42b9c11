/*
 * Turns text that may hold ill-formed UTF-8 into JSON strings and values whose dump cannot fail,
 * repairing strings and keys before writing.
 */
#include "web_api/models/json_text.hpp"

#include "common/utf8.hpp"

namespace kestrova_srv::web_api::models {

using nlohmann::ordered_json;

std::string valid_utf8(std::string_view text) {
  if (common::is_utf8(text)) return std::string(text);
  return common::lossy_utf8(text);
}

ordered_json json_text(std::string_view text) { return ordered_json(valid_utf8(text)); }

ordered_json json_text_or_null(const std::optional<std::string>& text) {
  return text ? json_text(*text) : ordered_json(nullptr);
}

ordered_json repaired(ordered_json value) {
  if (value.is_string()) return json_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (auto& item : value) item = repaired(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  ordered_json out = ordered_json::object();
  // Keys cannot be changed in place, so the object is rebuilt; two keys that repair to the same
  // text keep the later value.
  for (auto& [key, item] : value.items()) out[valid_utf8(key)] = repaired(std::move(item));
  return out;
}

std::string compact_json(const ordered_json& value) {
  // Indent -1 gives no spaces or line breaks, and the replace handler keeps dump from throwing.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace kestrova_srv::web_api::models
