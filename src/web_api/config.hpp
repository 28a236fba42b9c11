// The config route group: the packager configuration, stopping the workers and the debug information.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "logging/logging.hpp"
#include "web_api/handler.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::config {

// Registers the group's operations, in the order the router serves them.
void add_routes(RouteTable<ServerState>& table);

// What PUT "/server/shutdown" does: stops the connection, package and storage
// workers, storing what they hold (the HTTP service goes on).
boost::asio::awaitable<void> shut_down_workers(ServerState state, logging::Span span);

}  // namespace kestrova_srv::web_api::config
