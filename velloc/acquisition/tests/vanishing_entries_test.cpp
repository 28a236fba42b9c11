// Entries that vanish while a walk sizes their directory: a misc-data item
// being replaced comes and goes as a temporary file, and a walk that has just
// read its name finds it gone when it looks at it. This file replaces the
// process's `fstatat` to take such an entry away at that very moment, so it has
// an executable of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/util.hpp"

namespace vanishing_entries_test {

std::mutex vanishing_mutex;
// Names taken away when they are next looked at, and directories taken away
// right after they were looked at (before the walk goes down into them).
std::set<std::string> vanish_before_look;
std::set<std::string> vanish_after_look;

bool take(std::set<std::string>& names, const char* name) {
  std::lock_guard lock(vanishing_mutex);
  return names.erase(name) > 0;
}

// Takes the entry away with everything below it.
void remove_entry(int directory, const char* name) {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path("/proc/self/fd") / std::to_string(directory) / name, ignored);
}

}  // namespace vanishing_entries_test

extern "C" int fstatat(int directory, const char* name, struct stat* st, int flags) noexcept {
  using namespace vanishing_entries_test;
  static auto real = reinterpret_cast<int (*)(int, const char*, struct stat*, int)>(dlsym(RTLD_NEXT, "fstatat"));
  if (take(vanish_before_look, name)) remove_entry(directory, name);
  const int result = real(directory, name, st, flags);
  if (result == 0 && take(vanish_after_look, name)) remove_entry(directory, name);
  return result;
}

namespace velloc::acquisition {
namespace vanishing_entries_test {

namespace fs = std::filesystem;
using ::vanishing_entries_test::vanish_after_look;
using ::vanishing_entries_test::vanish_before_look;

void write_bytes(const fs::path& path, std::size_t count) { std::ofstream(path) << std::string(count, 'x'); }

class VanishingEntries : public ::testing::Test {
 protected:
  void TearDown() override {
    vanish_before_look.clear();
    vanish_after_look.clear();
  }
  testsupport::TempDir temp;
};

TEST_F(VanishingEntries, AreNotCountedAndFailNothing) {
  const fs::path tree = temp / "tree";
  fs::create_directories(tree / "sub" / "gone-dir");
  fs::create_directories(tree / "left-dir" / "inner");
  write_bytes(tree / "ten", 10);
  write_bytes(tree / "sub" / "five", 5);
  write_bytes(tree / "sub" / "gone-file", 1000);
  write_bytes(tree / "sub" / "gone-dir" / "more", 100);
  write_bytes(tree / "left-dir" / "inner" / "more", 100);
  vanish_before_look = {"gone-file", "gone-dir"};
  vanish_after_look = {"left-dir"};

  const auto size = util::dir_size(Location(tree));
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, 15u);
  EXPECT_TRUE(vanish_before_look.empty()) << "the walk never looked at every entry";
  EXPECT_TRUE(vanish_after_look.empty());
}

// What GET "/acq/show?total_size=1" meets while an item is uploaded: the
// temporary file renamed into place between the walk's reading of its name
// and its look at it.
TEST_F(VanishingEntries, TheSizeOfAnAcquisitionWhoseItemIsBeingReplaced) {
  const Acquisition acquisition = testing::create_acquisition(temp / "run");
  const std::string temporary = ".readout_metadata.tmp-1-2-abc";
  write_bytes(temp / "run" / temporary, 7);
  write_bytes(temp / "run" / "timing_calibration", 3);
  const std::uint64_t metadata = fs::file_size(temp / "run" / std::string(kMetadataFileName));
  vanish_before_look = {temporary};

  const auto size = acquisition.total_size();
  ASSERT_TRUE(size.ok()) << size.error().debug();
  EXPECT_EQ(*size, metadata + 3);
  EXPECT_TRUE(vanish_before_look.empty());
}

}  // namespace vanishing_entries_test
}  // namespace velloc::acquisition
