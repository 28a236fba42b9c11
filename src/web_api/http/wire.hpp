// Translation between the handler-facing messages and Beast's. Private to this folder.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "web_api/http/incoming_body.hpp"
#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http::detail {

using WireRequest = boost::beast::http::request<IncomingBody>;
using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;

Method from_verb(boost::beast::http::verb verb);
boost::beast::http::verb to_verb(Method method);

Request from_wire_request(WireRequest&& message);

// The reply as sent: Content-Length always set; for HEAD the length of the body
// that GET would have sent, and no body.
WireResponse to_wire_response(Reply reply, unsigned version, bool keep_alive, bool head);

}  // namespace kestrova_srv::web_api::http::detail
