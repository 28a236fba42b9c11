/*
 * Logs a broken worker link as a WARN line inside the handler's span and answers the request
 * Unknown.
 */
#include "web_api/worker_link.hpp"

#include <string>

namespace kestrova_srv::web_api {

RequestError worker_link_failed(std::string_view target, const logging::Span& span, error::WorkerLinkError error) {
  logging::emit(logging::Level::Warn, target, span, std::string(error::display(error)));
  return RequestError::Unknown;
}

}  // namespace kestrova_srv::web_api
