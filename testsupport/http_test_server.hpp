// Test helpers: an HTTP server on a loopback port run by a context of N threads,
// a blocking client over the production client, and a raw socket for bytes that
// no well-behaved client sends. Every wait has a generous deadline so that a
// fault fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/eventually.hpp"
#include "testsupport/io_threads.hpp"
#include "web_api/http/client.hpp"
#include "web_api/http/server.hpp"

namespace kestrova_srv::web_api::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using testsupport::eventually;
using testsupport::kDeadline;

inline tcp::endpoint loopback(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A loopback port that refuses connections for as long as this lives. A port
// merely closed again could be taken by a server of a test running beside this
// one; a socket bound without listening keeps it, without reusing addresses,
// and the kernel picks no client's own port from it either.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_, tcp::v4()) { socket_.bind(loopback(0)); }
  tcp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Suspends the calling task for `d`.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A flag that a handler waits on and the test opens.
struct Gate {
  std::atomic<bool> open = false;
  std::atomic<int> waiting = 0;
  asio::awaitable<void> pass() {
    ++waiting;
    while (!open) co_await sleep_for(1ms);
    --waiting;
  }
};

class TestServer {
 public:
  // Without `descriptors`, the server makes the budget of the process.
  TestServer(Service service, int threads, ServerOptions options = {}, tcp::endpoint at = loopback(),
             std::shared_ptr<DescriptorBudget> descriptors = nullptr)
      : io_(threads), strand_(asio::make_strand(io_.context())) {
    auto bound = HttpServer::bind(io_.context(), at, std::move(service), options, std::move(descriptors));
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().reason);
    server_ = *bound;
    asio::co_spawn(strand_, server_->run(),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
  }

  ~TestServer() {
    if (!has_ended()) {
      cancel();
      wait_ended();
    }
    io_.stop();
  }

  tcp::endpoint endpoint() const { return server_->local_endpoint(); }
  std::uint16_t port() const { return endpoint().port(); }
  HttpServer& server() { return *server_; }
  asio::io_context& context() { return io_.context(); }

  void shutdown() { server_->shutdown(); }
  void cancel() {
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }
  bool wait_ended() { return ended_future_.wait_for(kDeadline) == std::future_status::ready; }
  bool has_ended() { return ended_future_.wait_for(0s) == std::future_status::ready; }

 private:
  testsupport::IoThreads io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal cancel_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::shared_ptr<HttpServer> server_;
};

// Runs one coroutine to its end on a context of the caller's thread.
// (co_spawn wants results it can default-construct; Result is not.)
template <class T>
T run_here(asio::io_context& ioc, asio::awaitable<T> op) {
  std::optional<T> result;
  auto done = asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); }, asio::use_future);
  ioc.restart();
  ioc.run();
  done.get();
  return std::move(*result);
}

inline ClientResult<ClientReply> sync_fetch(tcp::endpoint server, ClientRequest request) {
  asio::io_context ioc;
  return run_here(ioc, fetch(server, std::move(request)));
}

// A keep-alive connection used from the test's thread.
class SyncConnection {
 public:
  explicit SyncConnection(tcp::endpoint server) {
    auto connected = run_here(ioc_, ClientConnection::connect(server));
    if (connected) connection_.emplace(std::move(*connected));
  }
  bool connected() const { return connection_.has_value(); }
  ClientResult<ClientReply> send(ClientRequest request) {
    return run_here(ioc_, connection_->send(std::move(request)));
  }
  bool reusable() const { return connection_->reusable(); }

 private:
  asio::io_context ioc_;
  std::optional<ClientConnection> connection_;
};

inline ClientRequest get(std::string target) { return ClientRequest{Method::Get, std::move(target), {}, {}}; }

// A plain blocking socket to 127.0.0.1 with a receive time-out.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{static_cast<time_t>(kDeadline.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Tells the peer that nothing more comes; what it sends can still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `marker` has arrived `count` times after the HTTP head that
  // holds it, the peer closes, or the deadline passes; returns all read so far.
  std::string read_until(std::string_view marker, int count = 1) {
    while (occurrences(marker) < count && receive()) {
    }
    return received_;
  }

  // Reads until the peer closes; false when the deadline passed first.
  bool read_to_close() {
    while (receive()) {
    }
    return closed_;
  }

  // Reads what has arrived, at most `limit` bytes; false once the peer has
  // closed or the deadline passed.
  bool receive_at_most(std::size_t limit) { return receive(limit); }
  bool closed() const { return closed_; }
  // Whether the peer has closed by now, without waiting; what arrived before
  // the close is kept.
  bool closed_by_now() {
    char buffer[4096];
    for (;;) {
      auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) closed_ = true;
      return closed_;
    }
  }

  const std::string& received() const { return received_; }

 private:
  int occurrences(std::string_view marker) const {
    int n = 0;
    for (auto at = received_.find(marker); at != std::string::npos; at = received_.find(marker, at + 1)) ++n;
    return n;
  }

  bool receive(std::size_t limit = 4096) {
    char buffer[4096];
    auto n = ::recv(fd_, buffer, std::min(limit, sizeof buffer), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace kestrova_srv::web_api::http::testing
