// The counts of a limit of lines (logging/line_limit.hpp) are written by the
// next line it lets through once they are due; when none comes, a timer on the
// owner's io context writes them at the time the limit names, so that a
// client that goes quiet does not leave them unwritten until the limit goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "logging/line_limit.hpp"

namespace kestrova_srv::runtime {

// Arranges on `executor` the report of the counts that `lines` began since the
// last call, if any: a timer at the time they are due. Should the context stop
// first, the limit writes them as it goes.
void report_left_out_when_due(const boost::asio::any_io_executor& executor,
                              const std::shared_ptr<logging::LineLimit>& lines);

}  // namespace kestrova_srv::runtime
