// Translation between the handler-facing messages and Beast's. Private to this folder.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <string>

#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http::detail {

// The body is read into pieces that the handler hands over, never whole here.
using WireRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

Method from_verb(boost::beast::http::verb verb);
boost::beast::http::verb to_verb(Method method);

struct Target;

// The request as handlers see it, without its body, routed by `target` (its
// head's, see request_target.hpp).
Request from_wire_head(const WireRequest& message, const Target& target);

// Appends the head of `reply` to `out`: its status line, its fields, and
// Content-Length `length` always (for HEAD, the length of the body that GET
// would have sent). "Connection" says what HTTP/1.x would not assume.
void append_head(std::string& out, const Reply& reply, unsigned version, bool keep_alive, std::uint64_t length);

}  // namespace kestrova_srv::web_api::http::detail
