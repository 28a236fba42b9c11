/*
 * Maps request methods between Beast verbs and the handlers' Method, and builds a handler Request
 * from a parsed head and its routed target. It also writes reply heads by hand into a string the
 * caller keeps.
 */
#include "web_api/http/wire.hpp"

#include <boost/beast/http/status.hpp>
#include <string_view>
#include <utility>

#include "web_api/http/request_target.hpp"

namespace kestrova_srv::web_api::http::detail {

namespace wire = boost::beast::http;

// Verbs beyond these seven become Other, and to_verb turns Other into unknown, so such a verb does
// not survive a round trip.
Method from_verb(wire::verb verb) {
  switch (verb) {
    case wire::verb::get:
      return Method::Get;
    case wire::verb::head:
      return Method::Head;
    case wire::verb::post:
      return Method::Post;
    case wire::verb::put:
      return Method::Put;
    case wire::verb::delete_:
      return Method::Delete;
    case wire::verb::patch:
      return Method::Patch;
    case wire::verb::options:
      return Method::Options;
    default:
      return Method::Other;
  }
}

wire::verb to_verb(Method method) {
  switch (method) {
    case Method::Get:
      return wire::verb::get;
    case Method::Head:
      return wire::verb::head;
    case Method::Post:
      return wire::verb::post;
    case Method::Put:
      return wire::verb::put;
    case Method::Delete:
      return wire::verb::delete_;
    case Method::Patch:
      return wire::verb::patch;
    case Method::Options:
      return wire::verb::options;
    case Method::Other:
      return wire::verb::unknown;
  }
  // Reached only for a value outside the enumerators, such as a converted integer.
  return wire::verb::unknown;
}

Request from_wire_head(const WireRequest& message, const Target& target) {
  Request request;
  request.method = from_verb(message.method());
  request.path = target.path;
  request.query = target.query;
  // Left at its default when the head has no Content-Type.
  if (auto type = message.find(wire::field::content_type); type != message.end())
    request.content_type = std::string(type->value());
  return request;
}

// Written here rather than by a serializer: a reply head is a few short
// lines, and building it in a string the connection keeps costs no allocation
// once the connection has served its first reply.
void append_head(std::string& out, const Reply& reply, unsigned version, bool keep_alive, std::uint64_t length) {
  // Beast encodes the version as major*10+minor, so 10 is HTTP/1.0 and every other value is
  // written as 1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  const auto reason = wire::obsolete_reason(static_cast<wire::status>(reply.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  auto field = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  if (!reply.content_type.empty()) field("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) field(name, value);
  // HTTP/1.0 assumes close and 1.1 assumes keep-alive, so Connection is written only when
  // keep_alive differs from the version's default.
  if (version == 10 && keep_alive) field("Connection", "keep-alive");
  if (version != 10 && !keep_alive) field("Connection", "close");
  field("Content-Length", std::to_string(length));
  // The empty line ends the head; the body, if any, follows it.
  out += "\r\n";
}

}  // namespace kestrova_srv::web_api::http::detail
