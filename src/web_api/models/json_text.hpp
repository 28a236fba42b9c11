// JSON values for replies. Texts from the file system or from devices need not be
// valid UTF-8; these helpers repair them, so that writing a reply never fails.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_srv::web_api::models {

// The text with ill-formed UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The text as a JSON string, repaired.
nlohmann::ordered_json json_text(std::string_view text);

// The text, or null when absent.
nlohmann::ordered_json json_text_or_null(const std::optional<std::string>& text);

// The number, or null when absent.
template <class N>
nlohmann::ordered_json json_number_or_null(const std::optional<N>& number) {
  return number ? nlohmann::ordered_json(*number) : nlohmann::ordered_json(nullptr);
}

// The value with every string and key repaired the same way.
nlohmann::ordered_json repaired(nlohmann::ordered_json value);

// The compact text of a reply: no spaces or line breaks. Never throws on ill-formed UTF-8.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace kestrova_srv::web_api::models
