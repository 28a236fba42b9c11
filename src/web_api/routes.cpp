/*
 * Assembles the router the server runs. Every route group's API operations are collected into one
 * RouteTable, which turns them into routes bound to the state. The documentation routes, built
 * from that same table's operation records, and the debug panel's routes are then merged in after
 * them.
 */
#include "web_api/routes.hpp"

#include <utility>

#include "web_api/acquisition.hpp"
#include "web_api/api.hpp"
#include "web_api/board.hpp"
#include "web_api/config.hpp"
#include "web_api/connection.hpp"
#include "web_api/site.hpp"
#include "web_api/stored_data.hpp"

namespace kestrova_srv::web_api {

RouteTable<ServerState> api_routes(std::shared_ptr<logging::LineBudget> budget) {
  RouteTable<ServerState> table(std::move(budget));
  config::add_routes(table);
  connection_routes::add_routes(table);
  board::add_routes(table);
  acquisition::add_routes(table);
  acquisition::add_stored_data_routes(table);
  return table;
}

Router build_router(const ServerState& state) {
  const auto table = api_routes(state.line_budget());
  Router router = table.router(state);
  // Merging goes through route, so a documentation or site route with the same path and method as
  // an API route would replace that route.
  router.merge(api::ui(table.operations()));
  router.merge(site::routes());
  return router;
}

}  // namespace kestrova_srv::web_api
