// Acquisition directories below the root: creating, deleting, renaming and
// listing them. Every one works below the descriptor of the root the server
// holds, never through a path, and refuses a name that is or passes a link:
// client names never reach outside the root. Creating, deleting and renaming
// take the one lock of the changes of which directory holds what. What each
// holds open on the client's behalf, at most, is taken from the descriptors
// clients may hold before anything is opened, and held until it is done:
// `ResourcesExhausted` when they are spent.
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
                                             Json<models::AcquisitionMetadata> body, logging::Span span);
// DELETE "/acq": the named directory with everything below it.
boost::asio::awaitable<Outcome<Null>> remove(ServerState state, Query<models::AcquisitionName> payload,
                                             logging::Span span);
boost::asio::awaitable<Outcome<Null>> move_acquisition(ServerState state, Query<models::AcquisitionMoveRequest> query,
                                                       logging::Span span);
// `ResourcesExhausted` when the root or an entry could not be opened for want of
// descriptors or memory: never a list that leaves acquisitions out for it.
boost::asio::awaitable<Outcome<models::AcquisitionList>> list(ServerState state);

}  // namespace kestrova_srv::web_api::acquisition
