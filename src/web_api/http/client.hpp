// A plain HTTP/1.1 client for talking to a server on its own address: the
// liveness probe, the shut-down request, and the tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http {

// "127.0.0.1:8000", "[::1]:8000": a socket address as Host headers, URLs and
// log lines write it.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

struct ClientRequest {
  Method method = Method::Get;
  std::string target = "/";
  std::vector<Header> headers;  // Host and Content-Length are set by the client
  std::string body;
};

struct ClientReply {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

template <class T>
using ClientResult = common::Result<T, std::error_code>;

// One keep-alive connection; requests on it are sent one after another.
class ClientConnection {
 public:
  static boost::asio::awaitable<ClientResult<ClientConnection>> connect(boost::asio::ip::tcp::endpoint server);

  ClientConnection(ClientConnection&&) noexcept;
  ClientConnection& operator=(ClientConnection&&) noexcept;
  ~ClientConnection();

  boost::asio::awaitable<ClientResult<ClientReply>> send(ClientRequest request);

  // Whether the server said it keeps the connection open after the last reply.
  bool reusable() const;

  struct Impl;

 private:
  explicit ClientConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
boost::asio::awaitable<ClientResult<ClientReply>> fetch(boost::asio::ip::tcp::endpoint server, ClientRequest request);

// Whether an HTTP server answers at `server` within `timeout`: GET `target`
// every `period` until any reply comes, whatever its status. Refused
// connections, resets and listeners that never answer count as no reply.
boost::asio::awaitable<bool> probe(boost::asio::ip::tcp::endpoint server, std::string target,
                                   std::chrono::steady_clock::duration timeout,
                                   std::chrono::steady_clock::duration period);

}  // namespace kestrova_srv::web_api::http
