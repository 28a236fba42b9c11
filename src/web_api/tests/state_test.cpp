#include "web_api/state.hpp"

#include <gtest/gtest.h>

#include "runtime/thread_registry.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_srv::web_api {
namespace {

TEST(ServerState, DebugFormQuotesTheRoot) {
  auto threads = std::make_shared<runtime::ThreadRegistry>();
  EXPECT_EQ(ServerState::create("/data/runs", threads).debug(), R"(ServerState { root: "/data/runs" })");
  EXPECT_EQ(ServerState::create("/data/\"x\"\n", threads).debug(), R"(ServerState { root: "/data/\"x\"\n" })");
}

// A root that does not exist is kept as given, and nothing appears on disk.
TEST(ServerState, CreatesNothingOnDisk) {
  testsupport::TempDir dir;
  const auto root = dir / "missing" / "root";
  auto state = ServerState::create(root, std::make_shared<runtime::ThreadRegistry>());
  ServerState copy = state;
  EXPECT_EQ(copy.root(), root);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace kestrova_srv::web_api
