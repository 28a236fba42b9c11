// The service's routes: every API operation, then the documentation and the
// debug panel.
#pragma once

#include <memory>

#include "logging/line_budget.hpp"
#include "web_api/handler.hpp"
#include "web_api/router.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api {

// The API operations of every route group, in the order they are registered:
// configuration, connection, board, acquisition. Their lines spend `budget`.
RouteTable<ServerState> api_routes(std::shared_ptr<logging::LineBudget> budget);

// The router the HTTP server runs: the API operations, each request with its
// own copy of `state`; the OpenAPI document and documentation page of those
// operations; the debug panel at "/" and "/index.html". The lines of the
// routes spend the budget of `state`, which its workers spend as well.
Router build_router(const ServerState& state);

}  // namespace kestrova_srv::web_api
