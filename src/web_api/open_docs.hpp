// Showing the documentation page in the desktop's browser when the server is
// started with that wish. Best effort: a failure is logged and nothing else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrova_srv::web_api::api {

inline constexpr std::string_view kApiTarget = "kestrova_srv::web_api::api";

// "http://127.0.0.1:8080/api", "http://[::1]:8080/api".
std::string docs_url(const boost::asio::ip::tcp::endpoint& server_addr);

// Runs `argv` (argv[0] looked up on PATH, no shell) and waits, without blocking
// a thread, until it ends; the error tells why it did not start or succeed.
boost::asio::awaitable<common::Status<std::string>> run_program(std::vector<std::string> argv);

// Waits 100 ms, so that the service listens before the browser asks, then
// asks `opener` (the desktop's "xdg-open") to show the page at `server_addr`.
boost::asio::awaitable<void> open_docs(boost::asio::ip::tcp::endpoint server_addr, std::string opener = "xdg-open");

}  // namespace kestrova_srv::web_api::api
