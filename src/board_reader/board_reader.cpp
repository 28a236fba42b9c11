/*
 * Starts the reader of one link on a thread of its own and lets its caller wait for it to end.
 * run_reader_impl opens a child span, logs the start through the limit of the `origin` span, then
 * builds either a UDP reader, whose control is shared between the thread and the returned handle,
 * or a device reader with no control. Either thread body closes the outlet once its loop returns,
 * whatever ended it.
 */
#include "board_reader/board_reader.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "board_reader/device_reader.hpp"
#include "board_reader/log.hpp"

namespace kestrova_srv::board_reader {

namespace asio = boost::asio;
using logging::Level;

namespace {

std::string keep_alive_debug(const KeepAliveWatch& keep_alive) {
  return fmt::format("KeepAliveWatch {{ alive: {} }}", !keep_alive.expired());
}

}  // namespace

// Returns true only when the wait fails with Closed, which it takes as the thread's end; any other
// outcome, such as the limit passing first, gives false.
asio::awaitable<bool> ReaderHandle::wait_for_end(std::chrono::steady_clock::duration limit) const {
  if (thread_.finished()) co_return true;
  auto outcome = co_await thread_.async_wait_for(limit, asio::use_awaitable);
  co_return !outcome.ok() && outcome.error() == runtime::RecvError::Closed;
}

ReaderHandle run_reader_impl(Connection connection, std::shared_ptr<LinkOutlet> outlet, KeepAliveWatch keep_alive,
                             runtime::ThreadRegistry& threads, const logging::Span& parent,
                             std::chrono::steady_clock::duration udp_gather_pause, const logging::Span& origin) {
  logging::Span span = parent.child(kLogTarget, "run_reader_impl",
                                    {{"connection", connection.debug()},
                                     {"from_board_tx", outlet->debug()},
                                     {"keep_alive", keep_alive_debug(keep_alive)}});
  // Goes through the limit of `origin`, not that of the reader's own span.
  logging::emit(Level::Debug, kLogTarget, span.limited_as(origin), "Running connection reader");
  if (connection.udp() != nullptr) {
    // One copy of the control goes into the thread body and one into the handle, so that cancel
    // and drain reach the running reader.
    auto control = std::make_shared<UdpReaderControl>();
    auto body = [connection = std::move(connection), control, outlet = std::move(outlet),
                 keep_alive = std::move(keep_alive), span = std::move(span), udp_gather_pause]() mutable {
      run_udp_reader(std::move(connection), std::move(control), outlet, std::move(keep_alive), span, udp_gather_pause);
      // Runs after the reader returns, however it ended, so the link's end is marked unless the
      // outlet was handed on.
      outlet->close();
    };
    return ReaderHandle(threads.spawn("udp reader", std::move(body)), std::move(control));
  }
  auto body = [connection = std::move(connection), outlet = std::move(outlet),
               keep_alive = std::move(keep_alive)]() mutable {
    run_device_reader(std::move(connection), outlet, std::move(keep_alive));
    outlet->close();
  };
  return ReaderHandle(threads.spawn("board reader", std::move(body)), nullptr);
}

}  // namespace kestrova_srv::board_reader
