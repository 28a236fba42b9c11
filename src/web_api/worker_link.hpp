// A worker that gave no reply (it was stopped, or it hangs): the handler cannot
// know what the worker did, so the request is answered Unknown. The reply
// cannot say which worker it was; the log line does.
#pragma once

#include <string_view>

#include "error/worker_error.hpp"
#include "logging/logging.hpp"
#include "web_api/errors.hpp"

namespace kestrova_srv::web_api {

// Logs the broken link inside the handler's span and gives Unknown; the frame
// adds the handler's ERROR event.
RequestError worker_link_failed(std::string_view target, const logging::Span& span, error::WorkerLinkError error);

}  // namespace kestrova_srv::web_api
