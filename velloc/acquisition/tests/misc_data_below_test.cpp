/*
 * Tests open_misc_data_below and replace_misc_data_below, which reach a misc data item of an
 * acquisition named below a RootDir. The fixture's root holds an acquisition "run" with a
 * readout_metadata file and an adc2mv_calibration directory, a directory "plain" with no
 * acquisition files, and an acquisition "linked" whose items are links. The tests check the
 * MiscDataFault each name and kind gives under both Waiting modes. They also check that a
 * replacement stays with its directory across a rename, and that running out of descriptors is
 * reported as OutOfResources.
 */
#include "velloc/acquisition/misc_data_below.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/temp_dir.hpp"

namespace velloc::acquisition {
namespace misc_data_below_test {

namespace fs = std::filesystem;
using chunk::io::Waiting;
using testing::create_acquisition;

// Binary mode, so committed bytes such as 1, 2, 3 compare unchanged.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads through the returned descriptor from offset 0, so the check is on what the handle sees,
// not on the path; a negative pread_all result yields an empty string, and a short read truncates.
std::string read_all(const file_io::RegularFile& file) {
  std::string bytes(file.size, '\0');
  const auto n = chunk::io::pread_all(file.fd.get(), reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// Entries whose names start with "." are counted to detect an upload's temporary file, which must
// exist while the upload is open and be gone afterwards.
std::vector<std::string> hidden_entries(const fs::path& directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().filename());
  return found;
}

class MiscDataBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    create_acquisition(root / "run");
    // The bytes every successful open of run's readout_metadata must read back.
    std::ofstream(root / "run" / "readout_metadata", std::ios::binary) << "item bytes";
    // A directory where an item is expected, which is reported as Failed rather than NoSuchItem.
    fs::create_directories(root / "run" / "adc2mv_calibration");
    fs::create_directories(root / "plain");
    // Items that are links leading out of their acquisition, or nowhere.
    std::ofstream(temp / "outside-item", std::ios::binary) << "outside";
    create_acquisition(root / "linked");
    // An absolute link, a relative link climbing two levels to the same file, and a link naming
    // itself; each must give NoSuchItem.
    fs::create_symlink(temp / "outside-item", root / "linked" / "readout_metadata");
    fs::create_symlink("../../outside-item", root / "linked" / "timing_calibration");
    fs::create_symlink("adc2mv_calibration", root / "linked" / "adc2mv_calibration");
  }

  testsupport::TempDir temp;
  fs::path root = temp / "root";
  std::shared_ptr<const RootDir> below = std::make_shared<const RootDir>(root);
};

// Every answer of the road that may wait; the road that may not answers the
// same item or asks to be asked again there, never another answer.
TEST_F(MiscDataBelowTest, OpensTheItemOrSaysWhyNot) {
  struct Case {
    std::string name;
    MiscDataKind kind;
    // No fault means the open must succeed and read "item bytes".
    std::optional<MiscDataFault> fault;
  };
  const std::vector<Case> cases = {
      {"run", MiscDataKind::ReadoutMetadata, std::nullopt},
      {"./run/", MiscDataKind::ReadoutMetadata, std::nullopt},
      {"run", MiscDataKind::TimingCalibration, MiscDataFault::NoSuchItem},
      {"run", MiscDataKind::AdcToMvCalibration, MiscDataFault::Failed},
      {"plain", MiscDataKind::ReadoutMetadata, MiscDataFault::NoSuchAcquisition},
      {"missing", MiscDataKind::ReadoutMetadata, MiscDataFault::NoSuchAcquisition},
      {"../root/run", MiscDataKind::ReadoutMetadata, MiscDataFault::NoSuchAcquisition},
      {"run/metadata.yml", MiscDataKind::ReadoutMetadata, MiscDataFault::NoSuchAcquisition},
      // Nothing outside the acquisition is an item of it.
      {"linked", MiscDataKind::ReadoutMetadata, MiscDataFault::NoSuchItem},
      {"linked", MiscDataKind::TimingCalibration, MiscDataFault::NoSuchItem},
      {"linked", MiscDataKind::AdcToMvCalibration, MiscDataFault::NoSuchItem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::string(c.kind.to_string()));
    // Refused may only succeed with the same bytes or answer WouldWait, while Allowed must give
    // exactly the expected fault.
    for (Waiting waiting : {Waiting::Allowed, Waiting::Refused}) {
      auto opened = open_misc_data_below(below, c.name, c.kind, waiting);
      if (opened.ok()) {
        EXPECT_FALSE(c.fault.has_value());
        EXPECT_EQ(read_all(*opened), "item bytes");
      } else if (waiting == Waiting::Refused) {
        EXPECT_EQ(opened.error(), MiscDataFault::WouldWait);
      } else {
        EXPECT_EQ(opened.error(), c.fault);
      }
    }
  }
}

// The upload works below the directory it began in: renamed meanwhile, the
// directory gets the item where it now is, or loses the temporary file there.
TEST_F(MiscDataBelowTest, AReplacementFollowsItsDirectoryWhenMoved) {
  // The committed round commits after the rename; the other lets the replacement go out of scope
  // uncommitted at the end of the inner block.
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed" : "dropped");
    create_acquisition(root / "moving");
    {
      auto replacement = replace_misc_data_below(below, "moving", MiscDataKind::TimingCalibration);
      ASSERT_TRUE(replacement.ok());
      const std::vector<std::uint8_t> bytes{1, 2, 3};
      ASSERT_TRUE(replacement->append(bytes).ok());
      fs::rename(root / "moving", root / "moved");
      EXPECT_EQ(hidden_entries(root / "moved").size(), 1u);
      if (committed) {
        ASSERT_TRUE(replacement->commit().ok());
      }
    }
    // In both rounds nothing hidden remains, so an uncommitted replacement removes its temporary
    // file from the moved directory.
    EXPECT_TRUE(hidden_entries(root / "moved").empty());
    EXPECT_EQ(fs::exists(root / "moved" / "timing_calibration"), committed);
    if (committed) {
      EXPECT_EQ(content(root / "moved" / "timing_calibration"), std::string("\1\2\3"));
    }
    EXPECT_FALSE(fs::exists(root / "moving"));
    fs::remove_all(root / "moved");
  }
}

// With no descriptor left, the name is not said to lead nowhere.
TEST_F(MiscDataBelowTest, NoDescriptorLeftIsNotAMissingAcquisition) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor up to the limit taken, whatever the process holds already.
  std::vector<chunk::io::Fd> taken;
  rlimit tight = saved;
  // A soft limit of 64 lets the loop below reach exhaustion after few opens; the saved limit is
  // restored afterwards.
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (;;) {
    chunk::io::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    taken.push_back(std::move(fd));
  }
  auto read = open_misc_data_below(below, "run", MiscDataKind::ReadoutMetadata, Waiting::Allowed);
  auto write = replace_misc_data_below(below, "run", MiscDataKind::ReadoutMetadata);
  // Descriptors are freed and the limit restored before any ASSERT, so a failing check cannot
  // leave the process unable to open files.
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), MiscDataFault::OutOfResources);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), MiscDataFault::OutOfResources);
  // Once descriptors are free again the same open succeeds, so the earlier fault came from the
  // limit, not from the name.
  EXPECT_TRUE(open_misc_data_below(below, "run", MiscDataKind::ReadoutMetadata, Waiting::Allowed).ok());
}

}  // namespace misc_data_below_test
}  // namespace velloc::acquisition
