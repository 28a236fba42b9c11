// The process-wide pieces of the runtime in a child forked after the parent
// used them, as a Python program that forks (os.fork, multiprocessing) after
// using a Server does: the child can use them, and its exit ends.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "runtime/blocking_pool.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/thread_registry.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/forked_child.hpp"

namespace kestrova_srv::runtime {
namespace fork_test {

namespace asio = boost::asio;
using kestrova_srv::testing::block_on;
using testsupport::in_forked_child;
using testsupport::kDeadline;

// The child's blocking calls run (the parent's pool threads did not come
// along), and its exit, whose static destruction closes the pool, ends.
TEST(ForkTest, BlockingCallsRunInAForkedChild) {
  if (!testsupport::kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  ASSERT_EQ(block_on([] { return run_blocking([] { return 6; }); }), 6);  // the pool has threads now
  const auto status = in_forked_child([] {
    if (block_on([] { return run_blocking([] { return 7; }); }) != 7) return 1;
    std::promise<void> ran;
    post_blocking([&ran] { ran.set_value(); });
    ran.get_future().wait();
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(block_on([] { return run_blocking([] { return 8; }); }), 8);  // the parent's pool is untouched
}

// A registry copied into a child holds a thread that the child does not have:
// the child waits for none, starts threads of its own and destroys it.
TEST(ForkTest, ThreadRegistryInAForkedChild) {
  if (!testsupport::kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  auto registry = std::make_unique<ThreadRegistry>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  registry->spawn("held", [release] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto status = in_forked_child([&registry] {
    const JoinReport inherited = registry->join_all(kDeadline);
    if (inherited.joined != 0 || !inherited.detached.empty()) return 1;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    registry->spawn("child", [ran] { *ran = true; });
    if (registry->join_all(kDeadline).joined != 1 || !*ran) return 2;
    registry.reset();
    return 0;
  });
  EXPECT_EQ(status, 0);
  *release = true;
  const JoinReport report = registry->join_all(kDeadline);
  EXPECT_EQ(report.joined, 1u);
  EXPECT_TRUE(report.detached.empty());
}

// An interrupt of the child reaches the child's own watch and none of the
// parent's, whose watch was alive when the child was forked.
TEST(ForkTest, InterruptsOfAForkedChildStayInTheChild) {
  if (!testsupport::kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  asio::io_context ioc;
  auto watch = InterruptWatch::start(ioc.get_executor());
  ASSERT_TRUE(watch.ok());
  const auto status = in_forked_child([] {
    asio::io_context child_ioc;
    auto own = InterruptWatch::start(child_ioc.get_executor());
    if (!own) return 1;
    ::kill(::getpid(), SIGINT);
    return own->pending() ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(watch->pending());
}

}  // namespace fork_test
}  // namespace kestrova_srv::runtime
