#include "web_api/http/wire.hpp"

#include <utility>

namespace kestrova_srv::web_api::http::detail {

namespace wire = boost::beast::http;

Method from_verb(wire::verb verb) {
  switch (verb) {
    case wire::verb::get: return Method::Get;
    case wire::verb::head: return Method::Head;
    case wire::verb::post: return Method::Post;
    case wire::verb::put: return Method::Put;
    case wire::verb::delete_: return Method::Delete;
    case wire::verb::patch: return Method::Patch;
    case wire::verb::options: return Method::Options;
    default: return Method::Other;
  }
}

wire::verb to_verb(Method method) {
  switch (method) {
    case Method::Get: return wire::verb::get;
    case Method::Head: return wire::verb::head;
    case Method::Post: return wire::verb::post;
    case Method::Put: return wire::verb::put;
    case Method::Delete: return wire::verb::delete_;
    case Method::Patch: return wire::verb::patch;
    case Method::Options: return wire::verb::options;
    case Method::Other: return wire::verb::unknown;
  }
  return wire::verb::unknown;
}

Request from_wire_request(WireRequest&& message) {
  Request request;
  request.method = from_verb(message.method());
  auto [path, query] = split_target(message.target());
  request.path = std::move(path);
  request.query = std::move(query);
  if (auto type = message.find(wire::field::content_type); type != message.end())
    request.content_type = std::string(type->value());
  request.body = std::move(message.body());
  return request;
}

WireResponse to_wire_response(Reply reply, unsigned version, bool keep_alive, bool head) {
  WireResponse response;
  response.version(version);
  response.result(reply.status);
  if (!reply.content_type.empty()) response.set(wire::field::content_type, reply.content_type);
  for (auto& [name, value] : reply.headers) response.insert(name, value);
  response.keep_alive(keep_alive);
  const auto length = reply.body.size();
  if (!head) response.body() = std::move(reply.body);
  response.content_length(length);
  return response;
}

}  // namespace kestrova_srv::web_api::http::detail
