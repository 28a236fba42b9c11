// What the server runs for every request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http {

// Answers one request. A service that throws gets a 500 reply with no body.
using Service = std::function<boost::asio::awaitable<Reply>(Request)>;

}  // namespace kestrova_srv::web_api::http
