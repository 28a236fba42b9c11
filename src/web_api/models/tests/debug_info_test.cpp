/*
 * Checks the disk usage of acquisitions, the SystemInfo reply for a root that does not exist, and
 * the SystemInfo schema, building files in a temporary directory.
 */
#include "web_api/models/debug_info.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/temp_dir.hpp"

namespace kestrova_srv::web_api::models {
namespace debug_info_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Wraps a path as the shared root that the functions under test take.
std::shared_ptr<const velloc::acquisition::RootDir> below(const fs::path& root) {
  return std::make_shared<const velloc::acquisition::RootDir>(root);
}

class DebugInfoTest : public ::testing::Test {
 protected:
  void write(const fs::path& relative, std::size_t bytes) {
    fs::create_directories((root_ / relative).parent_path());
    // Creates the parent directories first, then writes a file of exactly `bytes` bytes, so the
    // sizes are known.
    std::ofstream(root_ / relative) << std::string(bytes, 'x');
  }

  testsupport::TempDir dir_;
  // Declared after dir_, so it binds to a directory that already exists; reordering the two
  // members would bind it before dir_ is built.
  const fs::path& root_ = dir_.path();
};

TEST_F(DebugInfoTest, DiskUsageCountsAcquisitionsOnly) {
  write("a/metadata.yml", 10);
  write("a/chunks/0.bin", 100);
  write("b/metadata.yml", 5);
  write("not an acquisition/0.bin", 1000);
  write("loose file", 1000);
  // In this layout only the directories holding metadata.yml count: 10 + 100 + 5 is 115, and
  // neither the directory without it nor the loose file adds anything.
  EXPECT_EQ(acquisitions_disk_usage(below(root_)), 115u);
  EXPECT_EQ(acquisitions_disk_usage(below(root_ / "missing")), 0u);
}

TEST_F(DebugInfoTest, ReplyOfARootThatDoesNotExist) {
  // A path that is not valid UTF-8 is shown repaired.
  fs::path root = root_ / "gone\xff";
  auto info = SystemInfo::current(below(root));
  EXPECT_EQ(info.disk_usage, 0u);
  EXPECT_EQ(info.working_dir, (root_ / "gone\xef\xbf\xbd").string());
  auto json = info.to_json();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Collecting the keys in iteration order pins the order the reply writes them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "disk_usage", "working_dir"}));
  EXPECT_EQ(json["system"], info.system.to_json());
}

TEST(DebugInfoSchema, NamedSystemInfoReferringToTheSnapshot) {
  auto named = SystemInfo::schema();
  EXPECT_EQ(named.name, "SystemInfo");
  EXPECT_EQ(named.schema.dump(),
            R"({"type":"object","description":"Struct holding debug information about the server.",)"
            R"("required":["system","disk_usage","working_dir"],"properties":{)"
            R"("system":{"$ref":"#/components/schemas/system.SystemInfo"},)"
            R"("disk_usage":{"type":"integer","minimum":0,"description":"The total disk usage in bytes.\n\n)"
            R"(This is the sum of the size of all acquisitions"},)"
            R"("working_dir":{"type":"string","description":"The working directory of the server."}}})");
}

}  // namespace debug_info_test
}  // namespace kestrova_srv::web_api::models
