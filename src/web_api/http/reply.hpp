// The reply forms of the API: compact JSON, the JSON text null, raw bytes, plain
// text and the empty reply.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kOctetStreamType = "application/octet-stream";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// Compact JSON (no spaces, no line breaks). Text that is not valid UTF-8 is
// written with replacement characters instead of failing the reply.
std::string compact_json(const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::json& value);

Reply json_reply(const nlohmann::ordered_json& value, std::uint16_t status = 200);
// An empty success: status 200 and the JSON text null.
Reply null_reply();
Reply octet_stream_reply(std::string bytes);
Reply plain_text_reply(std::uint16_t status, std::string text);
// A status with no content type and no body.
Reply empty_reply(std::uint16_t status = 200);

}  // namespace kestrova_srv::web_api::http
