// The stored-data operations of the acquisition group: GET "/acq/event" (the raw
// bytes of one stored event), GET and PUT "/acq/misc-data" (one misc-data item,
// read or replaced whole). The server never looks inside the bytes, and holds
// a bounded piece of them per request: a long event or item is sent from its
// file a piece at a time.
//
// These operations run without a span and log nothing, on success or failure.
// Acquisition names go through the root check before anything touches the file
// system; a name that would reach outside the root is answered like one that
// names no acquisition, and every file is opened below the root's descriptor,
// never through a link that leaves it. File work that may wait for the disk
// runs on the blocking pool: an event read runs on the io thread only as far as
// the kernel answers it from memory. Each operation first takes the descriptors
// it may open from the budget of what clients may hold, and is answered
// ResourcesExhausted (503) when they are spent.
#pragma once

#include "web_api/handler.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::acquisition {

void add_stored_data_routes(RouteTable<ServerState>& table);

}  // namespace kestrova_srv::web_api::acquisition
