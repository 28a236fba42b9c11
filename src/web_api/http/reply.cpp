/*
 * Builds the API's replies. Each form goes through with_body, which sets the status, content type
 * and body. The empty reply instead leaves content type and body as a default Reply has them. JSON
 * is dumped compact, with invalid UTF-8 replaced.
 */
#include "web_api/http/reply.hpp"

namespace kestrova_srv::web_api::http {

namespace {

template <class Json>
std::string dump_compact(const Json& value) {
  // An indent of -1 gives a single line with no spaces, and the replace handler keeps invalid
  // UTF-8 from throwing while the reply is built.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply with_body(std::uint16_t status, std::string_view type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.content_type = std::string(type);
  reply.body = std::move(body);
  return reply;
}

}  // namespace

std::string compact_json(const nlohmann::ordered_json& value) { return dump_compact(value); }
std::string compact_json(const nlohmann::json& value) { return dump_compact(value); }

Reply json_reply(const nlohmann::ordered_json& value, std::uint16_t status) {
  return with_body(status, kJsonType, compact_json(value));
}

Reply null_reply() { return with_body(200, kJsonType, "null"); }

Reply octet_stream_reply(std::string bytes) { return with_body(200, kOctetStreamType, std::move(bytes)); }

Reply plain_text_reply(std::uint16_t status, std::string text) {
  return with_body(status, kPlainTextType, std::move(text));
}

Reply empty_reply(std::uint16_t status) {
  Reply reply;
  reply.status = status;
  return reply;
}

}  // namespace kestrova_srv::web_api::http
