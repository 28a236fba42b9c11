#include "web_api/http/wire.hpp"

#include <utility>

namespace kestrova_srv::web_api::http::detail {

namespace wire = boost::beast::http;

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
  return wire::verb::unknown;
}

Request from_wire_head(const WireRequest& message) {
  Request request;
  request.method = from_verb(message.method());
  auto [path, query] = split_target(message.target());
  request.path = std::move(path);
  request.query = std::move(query);
  if (auto type = message.find(wire::field::content_type); type != message.end())
    request.content_type = std::string(type->value());
  return request;
}

namespace {

template <class Message>
void fill_head(Message& response, const Reply& reply, unsigned version, bool keep_alive, std::uint64_t length) {
  response.version(version);
  response.result(reply.status);
  if (!reply.content_type.empty()) response.set(wire::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.keep_alive(keep_alive);
  response.content_length(length);
}

}  // namespace

WireResponse to_wire_response(Reply reply, unsigned version, bool keep_alive, bool head) {
  WireResponse response;
  const auto length = reply.body.size();
  fill_head(response, reply, version, keep_alive, length);
  if (!head) response.body() = std::move(reply.body);
  return response;
}

WireResponseHead to_wire_head(const Reply& reply, unsigned version, bool keep_alive, std::uint64_t length) {
  WireResponseHead response;
  fill_head(response, reply, version, keep_alive, length);
  return response;
}

}  // namespace kestrova_srv::web_api::http::detail
