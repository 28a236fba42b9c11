#include "velloc/acquisition/location.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"

namespace velloc::acquisition {
namespace location_test {

namespace fs = std::filesystem;
using testing::create_acquisition;

constexpr const char* kSecret = "params: {model: secret}\n";

std::string content(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A root with an acquisition "run", and beside it a directory that no file of
// the root may reach: it holds an acquisition "victim" and a file "secret".
class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
    create_acquisition(root / "run");
    create_acquisition(outside / "victim");
    std::ofstream(outside / "secret") << kSecret;
  }

  testsupport::TempDir temp;
  fs::path root = temp / "root";
  fs::path outside = temp / "outside";
  std::shared_ptr<const RootDir> below = std::make_shared<const RootDir>(root);
};

// A name is taken as written below the root, and found without passing or
// following a link, wherever the link leads.
TEST_F(LocationTest, NamesBelowTheRootNeverPassALink) {
  fs::create_directories(root / "sub" / "deep");
  fs::create_symlink(root / "run", root / "inner");  // absolute, and stays inside
  fs::create_symlink("sub", root / "inner-relative");
  fs::create_symlink(outside / "victim", root / "escape");
  fs::create_symlink("../outside", root / "escape-relative");
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"run", "run"},
      {"./run/", "run"},
      {"sub/./deep", "sub/deep"},
      {"inner", std::nullopt},
      {"inner-relative/deep", std::nullopt},
      {"new", std::nullopt},  // not there
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"..", std::nullopt},
      {"run/..", std::nullopt},
      {"run/../run", std::nullopt},
      {(outside / "victim").native(), std::nullopt},
      {std::string("run\0x", 5), std::nullopt},
      {"escape", std::nullopt},
      {"escape-relative/victim", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto relative = RootDir::lexically_below(name);
    auto found = relative.ok() ? below->directory(*relative) : common::Result<Directory, int>(common::Err{EINVAL});
    if (expected) {
      ASSERT_TRUE(found.ok()) << name;
      EXPECT_EQ(found->path(), *expected) << name;
      EXPECT_EQ(found->id(), Location(root / *expected).directory()->id()) << name;
    } else {
      EXPECT_FALSE(found.ok()) << name;
    }
  }
}

// The reader given a path follows links as before; below the root the same
// acquisition never reads through a link that leaves it.
TEST_F(LocationTest, FilesBelowTheRootAreNotReadThroughLinksThatLeaveIt) {
  fs::remove(root / "run" / "metadata.yml");
  fs::create_symlink(outside / "secret", root / "run" / "metadata.yml");
  EXPECT_EQ(*Acquisition::open(root / "run")->metadata_str(), kSecret);
  EXPECT_FALSE(Acquisition::open_below(below, "run").ok());

  create_acquisition(root / "misc");
  fs::create_symlink(outside / "secret", root / "misc" / "readout_metadata");
  EXPECT_EQ(*Acquisition::open(root / "misc")->misc_data_bytes(MiscDataKind::ReadoutMetadata), kSecret);
  auto opened = Acquisition::open_below(below, "misc");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->path(), root / "misc");
  EXPECT_FALSE(opened->misc_data_bytes(MiscDataKind::ReadoutMetadata).ok());

  // Replacing the item replaces the link, not what it leads to.
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(opened->set_misc_data(MiscDataKind::ReadoutMetadata, bytes).ok());
  EXPECT_FALSE(fs::is_symlink(root / "misc" / "readout_metadata"));
  EXPECT_EQ(content(outside / "secret"), kSecret);
}

// Whatever the location, a chunk file is never created or opened through a
// link in its place: the pair is not free, and opening it is refused. Where
// readers cannot pass the pair either (the link dangles, or leaves the root), no
// later pair is offered to a writer: its events would be found by nobody.
TEST_F(LocationTest, ChunkFilesAreNeverOpenedThroughALink) {
  const Location locations[] = {Location(root / "run"), Location(*below->directory("run"))};
  for (const bool dangling : {true, false}) {
    for (const Location& location : locations) {
      const bool readable = !dangling && &location == &locations[0];
      for (const char* name : {"0.bin", "0.idx"}) {
        const fs::path aim = outside / (std::string("planted-") + name);
        fs::remove(aim);
        fs::remove(root / "run" / name);
        if (!dangling) std::ofstream{aim};
        fs::create_symlink(aim, root / "run" / name);
      }
      const auto free = chunk::first_free_chunk(location);
      if (readable) {
        EXPECT_EQ(*free, 1u);
      } else {
        EXPECT_FALSE(free.ok());
      }
      auto opened = chunk::WriteChunkFileBuilder().metadata("m").open(location, 0);
      EXPECT_FALSE(opened.ok());
      EXPECT_EQ(fs::exists(outside / "planted-0.bin"), !dangling);
      if (!dangling) {
        EXPECT_EQ(fs::file_size(outside / "planted-0.bin"), 0u);
      }
    }
  }
}

}  // namespace location_test
}  // namespace velloc::acquisition
