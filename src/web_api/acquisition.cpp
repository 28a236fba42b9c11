#include "web_api/acquisition.hpp"

namespace kestrova_srv::web_api::acquisition {

void add_routes(RouteTable<ServerState>& table) { (void)table; }

}  // namespace kestrova_srv::web_api::acquisition
