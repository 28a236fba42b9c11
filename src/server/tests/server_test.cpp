#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connection/slot/d3xx_library_slot.hpp"
#include "logging/setup.hpp"
#include "runtime/thread_registry.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/forked_child.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/http_test_server.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/temp_dir.hpp"
#include "web_api/http/reply.hpp"
#include "web_api/serve.hpp"

namespace kestrova_srv::server {
namespace server_test {

using namespace web_api::http::testing;
using testsupport::free_port;
using web_api::models::SocketAddress;

SocketAddress loopback_address(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

class ServerTest : public ::testing::Test {
 protected:
  // The log files of the process go to a folder of the tests' own.
  static void SetUpTestSuite() {
    data_home_ = std::make_unique<testsupport::TempDir>();
    ::setenv("XDG_DATA_HOME", data_home_->path().c_str(), 1);
  }
  static void TearDownTestSuite() { data_home_.reset(); }

  // Starts that are meant to succeed wait for the service as long as any
  // condition of the tests does: a busy machine may take more than the
  // default second to bring it up.
  static Settings patient() {
    Settings settings;
    settings.service().start_limit = testsupport::kDeadline;
    return settings;
  }

  testsupport::TempDir output_;
  static inline std::unique_ptr<testsupport::TempDir> data_home_;
};

// First, before any start of this process installs logging.
TEST_F(ServerTest, LogFolderThatCannotBeMadeFailsTheStart) {
  if (logging::installed_handler()) GTEST_SKIP() << "logging is installed in this process already";
  testsupport::TempDir data;
  { std::ofstream file(data / "plain-file"); }
  ::setenv("XDG_DATA_HOME", (data / "plain-file").c_str(), 1);
  Server server(loopback_address(free_port()), output_.path());
  auto started = server.start();
  ::setenv("XDG_DATA_HOME", data_home_->path().c_str(), 1);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, StartError::Kind::Logging);
  EXPECT_EQ(started.error().message, "failed to create log directory");
  EXPECT_FALSE(server.is_running());
}

TEST_F(ServerTest, StartsStopsAndRestartsOnTheSamePort) {
  const auto port = free_port();
  Server server(loopback_address(port), output_.path(), patient());
  EXPECT_FALSE(server.is_running());
  server.stop();  // never started: nothing to do
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto started = server.start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(server.is_running());
    auto reply = sync_fetch(loopback(port), get("/"));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 200);
    server.stop();
    EXPECT_FALSE(server.is_running());
    EXPECT_FALSE(sync_fetch(loopback(port), get("/")).ok());
  }
  EXPECT_EQ(server.address(), loopback_address(port));
  EXPECT_EQ(server.output(), output_.path());
}

// Start probes the service and stop races its shut-down request against a
// limit: both race two operations, whose ends must never overlap (run under
// the sanitizers, a loop of them shows any that do).
TEST_F(ServerTest, StartAndStopRepeatedly) {
  const auto port = free_port();
  Server server(loopback_address(port), output_.path(), patient());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto started = server.start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    server.stop();
  }
  EXPECT_FALSE(server.is_running());
}

// A port another server holds: the system's reason, and not a single request
// (least of all a shut-down) reaches that server, also when the start's limit
// passes before the service could say that its bind failed.
TEST_F(ServerTest, PortHeldByAnotherServerIsReportedAndLeftAlone) {
  std::atomic<int> requests = 0;
  TestServer holder(
      [&](web_api::http::Request) -> asio::awaitable<web_api::http::Reply> {
        ++requests;
        co_return web_api::http::empty_reply(204);
      },
      2);
  Server server(loopback_address(holder.port()), output_.path(), patient());
  auto started = server.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, StartError::Kind::Listen);
  EXPECT_EQ(started.error().code, EADDRINUSE);
  EXPECT_EQ(started.error().message, std::system_category().message(EADDRINUSE));
  EXPECT_FALSE(server.is_running());
  server.stop();

  Settings hasty;
  hasty.service().start_limit = std::chrono::milliseconds(0);
  Server early(loopback_address(holder.port()), output_.path(), std::move(hasty));
  for (int round = 0; round < 20; ++round) EXPECT_FALSE(early.start().ok());
  EXPECT_EQ(requests.load(), 0);
  auto reply = sync_fetch(holder.endpoint(), get("/"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 204);
}

// Port 0 binds a free port, but the probe asks port 0: unresponsive, and the
// service is stopped again.
TEST_F(ServerTest, PortZeroIsUnresponsive) {
  Server server(loopback_address(0), output_.path());
  auto started = server.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, StartError::Kind::Unresponsive);
  EXPECT_EQ(started.error().message, "Server is unresponsive");
  EXPECT_FALSE(server.is_running());
}

// A thread of the server that ends only once someone waits for it to end, or
// once the test gives up on it.
struct WaitedThread {
  // Keeps polling until then; what the body owns outlives the server.
  static std::function<void()> body(std::shared_ptr<WaitedThread> self) {
    return [self] {
      const auto limit = std::chrono::steady_clock::now() + kDeadline;
      while (!self->waited() && !self->given_up && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    };
  }
  bool waited() {
    std::lock_guard lock(mutex);
    return handle && handle->waiters() > 0;
  }

  std::mutex mutex;
  std::optional<runtime::ThreadHandle> handle;  // set once spawned
  std::atomic<bool> given_up{false};
};

// The destruction returns only once the workers' threads have ended, whether
// the server ran (its stop waits for them) or never started.
TEST_F(ServerTest, DestructionWaitsForTheWorkersThreads) {
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start ? "started" : "never started");
    auto waited = std::make_shared<WaitedThread>();
    runtime::ThreadHandle thread;
    {
      Server server(loopback_address(free_port()), output_.path(), patient());
      if (start) {
        ASSERT_TRUE(server.start().ok());
      }
      thread = server.threads().spawn("writer", WaitedThread::body(waited));
      std::lock_guard lock(waited->mutex);
      waited->handle = thread;
    }  // the lock goes before the server
    const bool ended = thread.finished();
    waited->given_up = true;
    EXPECT_TRUE(ended);
    EXPECT_TRUE(thread.wait_for(kDeadline));  // not to outlive the case when it failed
  }
}

TEST_F(ServerTest, MissingD3xxLibraryIsAWarningPerServer) {
  if (connection::d3xx_slot::loaded()) GTEST_SKIP() << "a D3XX library is loaded";
  logging::Capture capture;
  Server first(loopback_address(free_port()), output_.path());
  Server second(loopback_address(free_port()), output_.path());
  int warnings = 0;
  for (const auto& event : capture.events())
    if (event.level == logging::Level::Warn && event.target == kTarget &&
        event.message == "The D3XX library could not be loaded: D3XX devices will not be usable.")
      ++warnings;
  EXPECT_EQ(warnings, 2);
}

TEST(ParseServerAddress, HostsAreAddressLiterals) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::optional<std::string> address;  // as the address prints; none: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 8000, "127.0.0.1"},     {"0.0.0.0", 0, "0.0.0.0"},          {"[::1]", 65535, "::1"},
      {"::1", 8000, std::nullopt},          {"localhost", 8000, std::nullopt},  {"", 8000, std::nullopt},
      {"127.0.0.1:80", 8000, std::nullopt}, {"127.0.0.1 ", 8000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto parsed = parse_server_address(c.host, c.port);
    ASSERT_EQ(parsed.ok(), c.address.has_value());
    if (!parsed.ok()) continue;
    EXPECT_EQ(parsed->address.to_string(), *c.address);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// A C++ program may stop one server from several threads at once (Python's
// calls come one at a time): every stopping thread returns once the service
// has ended, and the server starts again afterwards.
TEST_F(ServerTest, ThreadsStoppingOneServerAtOnce) {
  const auto port = free_port();
  Server server(loopback_address(port), output_.path(), patient());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto started = server.start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 3; ++i)
      stoppers.emplace_back([&] {
        server.stop();
        EXPECT_FALSE(sync_fetch(loopback(port), get("/")).ok());
      });
    for (auto& stopper : stoppers) stopper.join();
    EXPECT_FALSE(server.is_running());
  }
}

// A program that forks while a server runs (Python's os.fork, multiprocessing):
// in the child, the copied server is stopped without touching the service that
// goes on in the parent, a new server starts and stops, and the exit ends. The
// parent's server still serves.
TEST_F(ServerTest, ForkedChildUsesServersAndLeavesTheParentsAlone) {
  if (!testsupport::kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  const auto port = free_port();
  auto parent = std::make_unique<Server>(loopback_address(port), output_.path(), patient());
  auto started = parent->start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const auto child_port = free_port();
  const auto status = testsupport::in_forked_child([&] {
    if (parent->is_running()) return 1;
    parent->stop();
    parent.reset();
    Server own(loopback_address(child_port), output_.path(), patient());
    if (!own.start().ok()) return 2;
    if (!sync_fetch(loopback(child_port), get("/")).ok()) return 3;
    stop_running_servers();
    return own.is_running() ? 4 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(parent->is_running());
  EXPECT_TRUE(sync_fetch(loopback(port), get("/")).ok());
  parent->stop();
}

}  // namespace server_test
}  // namespace kestrova_srv::server
