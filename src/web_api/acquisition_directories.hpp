// Acquisition directories below the root: creating, deleting, renaming and
// listing them. Client names never reach a path outside the root.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "logging/logging.hpp"
#include "web_api/handler.hpp"
#include "web_api/models/acquisition_models.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::acquisition {

inline constexpr std::string_view kTarget = "kestrova_srv::web_api::acquisition";

boost::asio::awaitable<Outcome<Null>> create(ServerState state, Query<models::AcquisitionName> query,
                                             Json<models::AcquisitionMetadata> body);
// DELETE "/acq": the named directory with everything below it.
boost::asio::awaitable<Outcome<Null>> remove(ServerState state, Query<models::AcquisitionName> payload,
                                             logging::Span span);
boost::asio::awaitable<Outcome<Null>> move_acquisition(ServerState state, Query<models::AcquisitionMoveRequest> query);
boost::asio::awaitable<models::AcquisitionList> list(ServerState state);

}  // namespace kestrova_srv::web_api::acquisition
