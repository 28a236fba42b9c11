#include "web_api/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <vector>

#include "runtime/task_handle.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/http_test_server.hpp"
#include "testsupport/io_threads.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::web_api {
namespace serve_test {

using namespace http::testing;
using http::Method;
using testsupport::free_port;

// A listening socket that never accepts: connections queue and get no reply.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// The service task on a context of N threads, with its listening report.
class Service {
 public:
  Service(tcp::endpoint addr, int threads, std::filesystem::path root = "/nonexistent/kestrova-root") : io_(threads) {
    auto [tx, rx] = runtime::Channel<ListenOutcome>::make();
    listening_ = std::move(rx);
    ServeOptions options;
    options.listening = std::move(tx);
    auto service = serve_forever(addr, std::move(root), std::move(options));
    task_ = runtime::spawn_task(io_.context(), std::move(service), "service");
  }

  ~Service() {
    task_.cancel();
    wait_ended();
    io_.stop();
  }

  // The report, or nothing when none came before the deadline.
  std::optional<ListenOutcome> outcome() {
    auto received = listening_.recv_for(kDeadline);
    if (!received) return std::nullopt;
    return std::move(*received);
  }

  bool wait_ended() {
    return eventually([&] { return task_.done(); });
  }

  runtime::TaskHandle& task() { return task_; }
  asio::io_context& context() { return io_.context(); }

 private:
  testsupport::IoThreads io_;
  runtime::Receiver<ListenOutcome> listening_;
  runtime::TaskHandle task_;
};

bool refused(std::uint16_t port) {
  auto reply = sync_fetch(loopback(port), get("/"));
  return !reply.ok();
}

bool logged(const logging::Capture& capture, logging::Level level, std::string_view message) {
  auto events = capture.events();
  return std::any_of(events.begin(), events.end(), [&](const logging::CapturedEvent& event) {
    return event.level == level && event.target == kTarget && event.message == message;
  });
}

class ServeTest : public ::testing::TestWithParam<int> {};

TEST_P(ServeTest, ServesUnroutedPathsDocsAndPanel) {
  logging::Capture capture;
  const auto port = free_port();
  Service service(loopback(port), GetParam());
  auto outcome = service.outcome();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_TRUE(logged(capture, logging::Level::Info, "Creating server"));
  EXPECT_TRUE(logged(capture, logging::Level::Info, "Running server on 127.0.0.1:" + std::to_string(port)));

  struct Case {
    Method method;
    std::string target;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {Method::Get, std::string(kProbePath), 404},
      {Method::Put, "/acq/show_all", 404},
      {Method::Get, "/", 200},
      {Method::Get, "/index.html", 200},
      {Method::Put, "/index.html", 405},
      {Method::Get, "/openapi.json", 200},
      {Method::Get, "/api", 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.target);
    auto reply = sync_fetch(loopback(port), http::ClientRequest{c.method, c.target, {}, {}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(reply->body, "");
    }
  }

  asio::io_context client;
  EXPECT_TRUE(run_here(client, ping_server(loopback(port), kDeadline)));
}

// Port 0: a free port is bound, the log names the address asked for.
TEST_P(ServeTest, PortZeroLogsTheAddressAskedFor) {
  logging::Capture capture;
  Service service(loopback(0), GetParam());
  auto outcome = service.outcome();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_TRUE(logged(capture, logging::Level::Info, "Running server on 127.0.0.1:0"));
}

// A port another listener holds: the system's reason is reported, the task ends
// by itself, and an ERROR line names the address.
TEST_P(ServeTest, BindFailureIsReportedAndEndsTheTask) {
  logging::Capture capture;
  SilentListener holder;
  ASSERT_TRUE(holder.ok());
  Service service(loopback(holder.port()), GetParam());
  auto outcome = service.outcome();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().code, EADDRINUSE);
  EXPECT_EQ(outcome->error().reason, std::system_category().message(EADDRINUSE));
  EXPECT_TRUE(service.wait_ended());
  auto errors = capture.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], outcome->error().reason);
  EXPECT_FALSE(logged(capture, logging::Level::Info, "Running server on 127.0.0.1:" + std::to_string(holder.port())));
}

// Cancelling the task closes the listener: the port can be bound again at once.
TEST_P(ServeTest, CancelClosesTheListener) {
  const auto port = free_port();
  {
    Service service(loopback(port), GetParam());
    auto outcome = service.outcome();
    ASSERT_TRUE(outcome && outcome->ok());
    service.task().cancel();
    ASSERT_TRUE(service.wait_ended());
    EXPECT_TRUE(refused(port));
  }
  Service again(loopback(port), GetParam());
  auto outcome = again.outcome();
  ASSERT_TRUE(outcome && outcome->ok());
}

// The interrupt: cleanup lines in order, then the server ends gracefully and
// the task with it. (The root given does not exist, which the start says.)
extern "C" void host_interrupt_handler(int) {}

TEST_P(ServeTest, InterruptEndsTheServiceGracefully) {
  // The host's own handler (an ignored interrupt would stay ignored).
  struct sigaction host {};
  host.sa_handler = &host_interrupt_handler;
  ::sigaction(SIGINT, &host, nullptr);
  logging::Capture capture;
  const auto port = free_port();
  Service service(loopback(port), GetParam());
  auto outcome = service.outcome();
  ASSERT_TRUE(outcome && outcome->ok());
  ::raise(SIGINT);
  ASSERT_TRUE(service.wait_ended());
  EXPECT_TRUE(refused(port));

  std::vector<std::string> cleanup;
  for (const auto& event : capture.events())
    if (event.target == kTarget && (event.level == logging::Level::Warn || event.level == logging::Level::Debug))
      cleanup.push_back(event.message);
  EXPECT_EQ(cleanup,
            (std::vector<std::string>{"The output directory cannot be opened now; it is opened when it first can be",
                                      "Interrupted. Cleaning up...", "Cleanup successful"}));
}

INSTANTIATE_TEST_SUITE_P(Threads, ServeTest, ::testing::ValuesIn(testsupport::kThreadCounts));

// The probe tells an HTTP server from nothing and from a listener that never answers.
TEST(PingServer, FalseWithoutAnHttpReply) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  asio::io_context client;
  EXPECT_FALSE(run_here(client, ping_server(loopback(silent.port()), std::chrono::milliseconds(200))));
  const RefusingPort refusing;
  EXPECT_FALSE(run_here(client, ping_server(refusing.endpoint(), std::chrono::milliseconds(200))));
}

}  // namespace serve_test
}  // namespace kestrova_srv::web_api
