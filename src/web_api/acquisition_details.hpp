// The details of stored acquisitions: one by name, or every acquisition of the
// root. Which details are computed is chosen per request; the reading happens
// on the blocking pool. What a request holds open meanwhile (an acquisition's
// kOperationDescriptors, for each one read at once) is taken from the
// descriptors clients may hold before anything is opened: `ResourcesExhausted`
// when they are spent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "logging/logging.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "web_api/handler.hpp"
#include "web_api/models/acquisition_models.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::acquisition {

// Which details to compute: a detail is computed exactly when its flag is
// present and not 0. The show-all query is nothing but the five flags.
using AcquisitionDetailsSelector = models::AcquisitionShowAllParams;

// The flags of a show query, without its name.
AcquisitionDetailsSelector selector_of(const models::AcquisitionShowParams& query);

// At most this many acquisitions are read at once by GET "/acq/show-all".
inline constexpr std::size_t kDetailsInFlight = 4;

// Any detail that cannot be read fails the whole with Unknown, or, when the
// acquisition is gone meanwhile, as NoSuchAcquisition (left out of show-all).
boost::asio::awaitable<Outcome<models::AcquisitionDetails>> show(ServerState state,
                                                                 Query<models::AcquisitionShowParams> query);
boost::asio::awaitable<Outcome<models::AllAcquisitionDetails>> show_all(ServerState state,
                                                                        Query<models::AcquisitionShowAllParams> query);

}  // namespace kestrova_srv::web_api::acquisition
