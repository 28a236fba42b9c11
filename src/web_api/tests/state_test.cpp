/*
 * Tests ServerState: its debug form quotes the root with escapes and lists the workers, and create
 * touches nothing on disk. A copy keeps the root exactly as it was given.
 */
#include "web_api/state.hpp"

#include <gtest/gtest.h>

#include "runtime/thread_registry.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_srv::web_api {
namespace state_test {

TEST(ServerState, DebugFormQuotesTheRootAndListsTheWorkers) {
  auto threads = std::make_shared<runtime::ThreadRegistry>();
  const auto plain = ServerState::create("/data/runs", threads).debug();
  EXPECT_TRUE(plain.starts_with(R"(ServerState { root: "/data/runs", workers: Workers { connection: )")) << plain;
  EXPECT_TRUE(plain.ends_with(" } }")) << plain;
  // A quote and a newline in the root appear escaped as \" and \n inside the quoted form.
  const auto odd = ServerState::create("/data/\"x\"\n", threads).debug();
  EXPECT_TRUE(odd.starts_with(R"(ServerState { root: "/data/\"x\"\n", workers: )")) << odd;
}

// A root that does not exist is kept as given, and nothing appears on disk.
TEST(ServerState, CreatesNothingOnDisk) {
  testsupport::TempDir dir;
  const auto root = dir / "missing" / "root";
  // A root that does not exist is accepted, and neither it nor its parent is created.
  auto state = ServerState::create(root, std::make_shared<runtime::ThreadRegistry>());
  ServerState copy = state;
  EXPECT_EQ(copy.root(), root);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace state_test
}  // namespace kestrova_srv::web_api
