// Translation between the handler-facing messages and Beast's. Private to this folder.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>

#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http::detail {

// The body is read into pieces that the handler hands over, never whole here.
using WireRequest = boost::beast::http::request<boost::beast::http::buffer_body>;
using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;
// The head of a reply whose body follows from a source.
using WireResponseHead = boost::beast::http::response<boost::beast::http::empty_body>;

Method from_verb(boost::beast::http::verb verb);
boost::beast::http::verb to_verb(Method method);

// The request as handlers see it, without its body.
Request from_wire_head(const WireRequest& message);

// The reply as sent: Content-Length always set; for HEAD the length of the body
// that GET would have sent, and no body.
WireResponse to_wire_response(Reply reply, unsigned version, bool keep_alive, bool head);
// The head of a reply whose body is `length` bytes sent after it.
WireResponseHead to_wire_head(const Reply& reply, unsigned version, bool keep_alive, std::uint64_t length);

}  // namespace kestrova_srv::web_api::http::detail
