// A delete racing an upload into the acquisition it removes, at the very
// moment the removal takes each entry away. This file replaces the process's
// `unlinkat` to act at that moment, so it has an executable of its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/misc_data_below.hpp"
#include "velloc/acquisition/util.hpp"

namespace removal_races_test {

// Runs after every entry the process removes, with the directory's path and
// the entry's name; not for the entries that it removes itself.
std::function<void(const std::filesystem::path&, const std::string&)> after_removal;
thread_local bool in_hook = false;

std::filesystem::path path_of(int directory) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(directory), error);
}

}  // namespace removal_races_test

extern "C" int unlinkat(int directory, const char* name, int flags) noexcept {
  using namespace removal_races_test;
  static auto real = reinterpret_cast<int (*)(int, const char*, int)>(dlsym(RTLD_NEXT, "unlinkat"));
  const int result = real(directory, name, flags);
  if (result != 0 || !after_removal || in_hook) return result;
  const int saved = errno;
  in_hook = true;
  after_removal(path_of(directory), name);
  in_hook = false;
  errno = saved;
  return result;
}

namespace velloc::acquisition {
namespace removal_races_test {

namespace fs = std::filesystem;
using ::removal_races_test::after_removal;
using testing::create_acquisition;
using testing::write_chunks;

class RemovalRaces : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { after_removal = nullptr; }

  // An acquisition with chunks, items and an acquisition inside it.
  void make(const std::string& name) {
    create_acquisition(root / name);
    write_chunks(root / name, {2, 2, 1});
    for (const char* item : {"readout_metadata", "pedestals_calibration"})
      std::ofstream(root / name / item, std::ios::binary) << "item";
    create_acquisition(root / name / "inner");
    write_chunks(root / name / "inner", {1});
  }

  // DELETE's removal of the acquisition `name`.
  int remove(const std::string& name) {
    const auto parent = below->directory("");
    const auto target = below->directory(name);
    if (!parent.ok() || !target.ok()) return ENOENT;
    return util::remove_tree(*parent, name, *target);
  }

  testsupport::TempDir temp;
  fs::path root = temp / "root";
  std::shared_ptr<const RootDir> below = std::make_shared<const RootDir>(root);
};

// From the removal's first step in a directory on, it is no acquisition.
TEST_F(RemovalRaces, TheMetadataGoesFirst) {
  make("run");
  std::vector<fs::path> removed;
  after_removal = [&](const fs::path& directory, const std::string& name) { removed.push_back(directory / name); };
  ASSERT_EQ(remove("run"), 0);
  ASSERT_FALSE(fs::exists(root / "run"));
  for (const fs::path& directory : {root / "run", root / "run" / "inner"}) {
    SCOPED_TRACE(directory);
    const auto first = std::find_if(removed.begin(), removed.end(),
                                    [&](const fs::path& path) { return path.parent_path() == directory; });
    ASSERT_NE(first, removed.end());
    EXPECT_EQ(first->filename(), kMetadataFileName);
  }
}

// An upload begun before the delete is put in place right after the removal
// took one of the acquisition's entries, its own temporary file among them:
// it succeeds, or answers that the acquisition is gone, never that it failed.
// Each round's temporary file has a name of its own, so over the rounds the
// removal meets it at every place in the directory's order.
TEST_F(RemovalRaces, AnUploadPutInPlaceMidwayAnswersTheAcquisitionGone) {
  const std::vector<std::string> moments = {"metadata.yml", "0.bin", "pedestals_calibration", "the temporary file"};
  const std::vector<std::uint8_t> bytes(1000, 7);
  for (int round = 0; round < 200; ++round) {
    const std::string& moment = moments[static_cast<std::size_t>(round) % moments.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ", right after " + moment);
    const std::string name = "run" + std::to_string(round);
    make(name);
    auto replacement = replace_misc_data_below(below, name, MiscDataKind::TimingCalibration);
    ASSERT_TRUE(replacement.ok());
    ASSERT_TRUE(replacement->append(bytes).ok());

    std::optional<std::optional<MiscDataFault>> answer;  // empty until put in place; then a fault or none
    after_removal = [&](const fs::path& directory, const std::string& entry) {
      const bool now = moment == "the temporary file" ? file_io::temporary_target(entry) == "timing_calibration"
                                                      : entry == moment && directory == root / name;
      if (!now || answer) return;
      auto committed = replacement->commit();
      answer.emplace(committed.ok() ? std::nullopt : std::optional(replacement_fault(*replacement, committed.error())));
    };
    EXPECT_EQ(remove(name), 0);
    after_removal = nullptr;
    ASSERT_TRUE(answer.has_value());
    if (answer->has_value()) {
      EXPECT_EQ(**answer, MiscDataFault::NoSuchAcquisition);
    }
    EXPECT_FALSE(fs::exists(root / name));
  }
}

// An upload that begins once the removal has begun finds no acquisition.
TEST_F(RemovalRaces, AnUploadBegunMidwayFindsNoAcquisition) {
  make("run");
  std::vector<MiscDataFault> faults;
  after_removal = [&](const fs::path& directory, const std::string&) {
    if (directory != root / "run") return;
    auto begun = replace_misc_data_below(below, "run", MiscDataKind::TimingCalibration);
    faults.push_back(begun.ok() ? MiscDataFault::Failed : begun.error());
  };
  ASSERT_EQ(remove("run"), 0);
  EXPECT_FALSE(faults.empty());
  for (MiscDataFault fault : faults) EXPECT_EQ(fault, MiscDataFault::NoSuchAcquisition);
}

}  // namespace removal_races_test
}  // namespace velloc::acquisition
