/*
 * Checks which failures a session logs as one ERROR line holding the failure's exception text, and
 * that the socket is closed after every failure. Only a cancellation that comes after force_close
 * goes unlogged.
 */
#include "web_api/http/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exception_text.hpp"
#include "testsupport/log_capture.hpp"

namespace kestrova_srv::web_api::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An operation_aborted system_error, the form a cancelled asio operation takes. The cancellation
// cases differ only in whether force_close came first.
std::exception_ptr cancellation() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "co_await"));
}

// What escapes a connection while the server runs is a fault worth its ERROR
// line, a cancellation too; only the cancellation of the server's stop is not.
TEST(SessionFailure, OnlyTheCancellationOfTheStopGoesWithoutAnErrorLine) {
  const struct {
    const char* name;
    bool stopped;
    std::exception_ptr failure;
    bool logged;
  } cases[] = {
      {"fault while running", false, std::make_exception_ptr(std::runtime_error("parser bug")), true},
      {"cancellation while running", false, cancellation(), true},
      {"fault at the stop", true, std::make_exception_ptr(std::runtime_error("parser bug")), true},
      {"cancellation of the stop", true, cancellation(), false},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    // The socket is opened for IPv4 but never connected, so it stays open until the session closes
    // it.
    SessionControl session(tcp::socket(ioc, tcp::v4()), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1), false);
    if (c.stopped) session.force_close();
    logging::Capture capture;
    session.fail(c.failure);
    // Either exactly one captured error line matching the exception's text, or none at all.
    const auto expected = c.logged ? std::vector{common::exception_text(c.failure)} : std::vector<std::string>{};
    EXPECT_EQ(capture.errors(), expected) << c.name;
    EXPECT_FALSE(session.socket.is_open()) << c.name;
  }
}

}  // namespace
}  // namespace kestrova_srv::web_api::http::detail
