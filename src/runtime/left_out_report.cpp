/*
 * Arms a one-shot timer on the given executor that writes a line limit's due counts at the time
 * the limit returns from take_due.
 */
#include "runtime/left_out_report.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace kestrova_srv::runtime {

void report_left_out_when_due(const boost::asio::any_io_executor& executor,
                              const std::shared_ptr<logging::LineLimit>& lines) {
  if (!lines) return;
  const auto when = lines->take_due();
  if (!when) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, *when);
  // The handler's copy of the timer keeps it alive until the wait ends; it reports whatever the
  // error code.
  timer->async_wait([timer, lines](const boost::system::error_code&) { lines->report_due(); });
}

}  // namespace kestrova_srv::runtime
