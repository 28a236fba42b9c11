/*
 * Tests how acquisitions are listed, sized, moved and placed below a root. A directory counts as
 * an acquisition when it holds metadata.yml, and the expected results are built from
 * util::entry_paths with that rule. The synchronous and coroutine listings must both return the
 * same paths, in directory order. Sizing and removing trees go through a walk that holds at most
 * kWalkDescriptors open, and testsupport::FreeDescriptors caps the process so those limits are
 * really hit. MoveTest creates a fresh acquisition at "source" before each move test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/free_descriptors.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/tree_walk.hpp"
#include "velloc/acquisition/util.hpp"
#include "velloc/acquisition/util_async.hpp"

namespace velloc::acquisition {
namespace listing_test {

namespace fs = std::filesystem;
using testing::create_acquisition;
using Kind = AcquisitionError::Kind;

// The temporary stream is flushed and closed at the end of the statement, so the file holds
// exactly `count` bytes before the next line runs.
void write_bytes(const fs::path& path, std::size_t count) { std::ofstream(path) << std::string(count, 'x'); }

std::vector<fs::path> paths_of(const std::vector<Acquisition>& acquisitions) {
  std::vector<fs::path> paths;
  for (const Acquisition& acquisition : acquisitions) paths.push_back(acquisition.path());
  return paths;
}

// Blocks on the future until the coroutine on the four-thread pool finishes; an exception thrown
// inside the coroutine is rethrown by get().
std::vector<Acquisition> list_async(const fs::path& directory) {
  boost::asio::thread_pool pool(4);
  auto listed = boost::asio::co_spawn(pool, util::list_acquisitions_async(directory, pool.get_executor()),
                                      boost::asio::use_future);
  return listed.get();
}

// The acquisitions among the directory's entries, in the order the directory yields them.
std::vector<fs::path> expected_order(const fs::path& directory) {
  std::vector<fs::path> paths;
  for (const fs::path& path : util::entry_paths(directory)) {
    // No sorting is done, so comparing against this list checks the listing's order as well as its
    // contents.
    if (fs::exists(path / "metadata.yml")) paths.push_back(path);
  }
  return paths;
}

class ListingTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp;
};

TEST_F(ListingTest, UnreadableDirectoriesListNothing) {
  write_bytes(temp / "file", 1);
  // Neither a missing path nor a regular file is an error: both listings return an empty list.
  for (const fs::path& directory : {temp / "missing", temp / "file"}) {
    EXPECT_TRUE(util::list_acquisitions(directory).empty()) << directory;
    EXPECT_TRUE(list_async(directory).empty()) << directory;
  }
}

TEST_F(ListingTest, ListsDirectChildrenThatAreAcquisitions) {
  create_acquisition(temp / "b");
  create_acquisition(temp / "a");
  create_acquisition(temp / "a" / "nested");
  write_bytes(temp / "plain", 3);
  fs::create_directories(temp / "no_metadata");

  // Only "a" and "b" qualify: "a/nested" is not a direct child, "plain" is a file and
  // "no_metadata" has no metadata.yml.
  const std::vector<fs::path> expected = expected_order(temp.path());
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(paths_of(util::list_acquisitions(temp.path())), expected);
  EXPECT_EQ(paths_of(list_async(temp.path())), expected);
}

TEST_F(ListingTest, RelativeDirectoryGivesRelativePaths) {
  create_acquisition(temp / "run");
  // The working directory is shared by the whole process, so it is restored before any assertion
  // can end the test.
  const fs::path previous = fs::current_path();
  fs::current_path(temp.path());
  const auto listed = util::list_acquisitions(".");
  fs::current_path(previous);
  ASSERT_EQ(listed.size(), 1u);
  // A relative directory keeps its "./" prefix in the result rather than being made absolute.
  EXPECT_EQ(listed[0].path(), fs::path(".") / "run");
}

TEST_F(ListingTest, AsyncListingBatchesAndKeepsOrder) {
  for (int i = 0; i < 45; ++i) create_acquisition(temp / ("run" + std::to_string(i)));
  write_bytes(temp / "stray", 1);

  // Batches hold entries, not acquisitions: 45 runs plus "stray" make 46 entries, split 20, 20 and
  // 6.
  const auto batches = util::listing_batches(util::entry_paths(temp.path()));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 20u);
  EXPECT_EQ(batches[1].size(), 20u);
  EXPECT_EQ(batches[2].size(), 6u);

  const auto listed = paths_of(list_async(temp.path()));
  EXPECT_EQ(listed.size(), 45u);
  // Even though batches may finish on different threads, the async result must match the
  // synchronous order.
  EXPECT_EQ(listed, paths_of(util::list_acquisitions(temp.path())));
  EXPECT_EQ(listed, expected_order(temp.path()));
}

TEST_F(ListingTest, DirSizeAddsApparentLengthsWithoutFollowingLinks) {
  const fs::path tree = temp / "tree";
  fs::create_directories(tree / "sub" / "empty");
  write_bytes(tree / "ten", 10);
  write_bytes(tree / "sub" / "five", 5);
  EXPECT_EQ(*util::dir_size(tree), 15u);

  // A link counts its own length (that of the path it holds), never its target.
  write_bytes(temp / "big", 100'000);
  // The expected total is 15 plus the length of each stored target string, so walking into "loop"
  // or counting the 100000-byte target would change it.
  const std::string file_target = (temp / "big").string();
  const std::string dir_target = (tree / "sub").string();
  fs::create_symlink(file_target, tree / "sub" / "link");
  fs::create_directory_symlink(dir_target, tree / "loop");
  EXPECT_EQ(*util::dir_size(tree), 15u + file_target.size() + dir_target.size());

  // A regular file or a missing path gives an error rather than a size.
  EXPECT_FALSE(util::dir_size(tree / "ten").ok());
  EXPECT_FALSE(util::dir_size(temp / "missing").ok());
}

// A walk holds a few levels open at once; with fewer allowed than that, a
// subdirectory cannot be read, and the whole computation fails.
TEST_F(ListingTest, DirSizeFailsOnAnUnreadableSubdirectory) {
  fs::path deep = temp.path();
  for (int i = 0; i < 8; ++i) deep /= "d";
  fs::create_directories(deep);
  const Acquisition acquisition = create_acquisition(temp / "run");
  fs::create_directories(temp / "run" / "a" / "b" / "c" / "d" / "e" / "f");

  // Room for three more descriptors: fewer than the walk holds with the directory it sizes.
  static_assert(3 < 1 + kWalkDescriptors);
  testsupport::FreeDescriptors limit(3);
  ASSERT_TRUE(limit.ok());
  const auto size = util::dir_size(temp.path());
  const auto total = acquisition.total_size();
  // The limit is lifted before any assertion, so gtest and later tests have descriptors again.
  limit.lift();

  EXPECT_FALSE(size.ok());
  ASSERT_FALSE(total.ok());
  // Not an unreadable acquisition: one that could not be read for want of descriptors.
  EXPECT_EQ(total.error().kind, AcquisitionError::Kind::OutOfResources);
}

// A tree far deeper than a walk holds levels open, with files and a side
// directory on every level (read before or after the way down, as the
// directory's order has it): sized and removed with no more descriptors than
// the walk's own, every level closed on the way down is read on from where it
// was left (nothing counted twice, nothing passed over) or emptied afresh.
TEST_F(ListingTest, DeepTreesAreSizedAndRemovedWithAFewDescriptors) {
  fs::path level = temp / "tree";
  std::uint64_t expected = 0;
  // The depth is ten times kWalkDescriptors, so the walk must close and reopen levels many times.
  // Level d adds files of d+1, d+2 and d+3 bytes plus 2 in "side": for example, level 0 adds
  // 1+2+3+2 = 8.
  for (std::size_t depth = 0; depth < 10 * kWalkDescriptors; ++depth) {
    fs::create_directories(level / "side");
    for (std::size_t file = 0; file < 3; ++file) {
      write_bytes(level / ("file" + std::to_string(file)), depth + file + 1);
      expected += depth + file + 1;
    }
    write_bytes(level / "side" / "more", 2);
    expected += 2;
    level /= "deeper";
  }
  // Both handles are opened before the limit is set, so they do not count against the walk's
  // allowance.
  const auto parent = Location(temp.path()).directory();
  ASSERT_TRUE(parent.ok());
  const auto tree = parent->subdirectory("tree");
  ASSERT_TRUE(tree.ok());

  testsupport::FreeDescriptors limit(kWalkDescriptors);
  ASSERT_TRUE(limit.ok());
  const auto size = util::dir_size(*tree);
  // remove_tree returns 0 on success and an errno value otherwise, which is printed through
  // generic_category.
  const int removed = util::remove_tree(*parent, "tree", *tree);
  limit.lift();

  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, expected);
  EXPECT_EQ(removed, 0) << std::generic_category().message(removed);
  EXPECT_FALSE(fs::exists(temp / "tree"));
}

TEST_F(ListingTest, TotalSizeCountsEveryFile) {
  const Acquisition acquisition = create_acquisition(temp / "run");
  testing::write_chunks(temp / "run", {3});
  write_bytes(temp / "run" / "foreign", 7);
  std::uint64_t expected = 0;
  // The acquisition holds only regular files here, so summing the top level covers the chunks, the
  // metadata and "foreign".
  for (const auto& entry : fs::directory_iterator(temp / "run")) expected += fs::file_size(entry.path());
  EXPECT_EQ(*acquisition.total_size(), expected);
}

class MoveTest : public ListingTest {
 protected:
  // Built in SetUp and held in an optional, so each test starts from a new acquisition at
  // "source".
  void SetUp() override { acquisition.emplace(create_acquisition(source)); }

  fs::path source = temp / "source";
  std::optional<Acquisition> acquisition;
};

TEST_F(MoveTest, MovesTheDirectoryAndTheHandle) {
  // The copy taken before the move keeps the old path: move_to changes only the handle it is
  // called on.
  const Acquisition copy = *acquisition;
  ASSERT_TRUE(acquisition->move_to(temp / "renamed").ok());
  EXPECT_EQ(acquisition->path(), temp / "renamed");
  EXPECT_EQ(*acquisition->name(), "renamed");
  EXPECT_TRUE(util::is_acquisition(temp / "renamed"));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(copy.path(), source);
}

// An existing destination is never replaced, even an empty directory, which a
// plain rename would silently take over.
TEST_F(MoveTest, NeverReplacesAnExistingDestination) {
  fs::create_directories(temp / "empty");
  fs::create_directories(temp / "full");
  write_bytes(temp / "full" / "keep", 1);
  write_bytes(temp / "file", 1);
  for (const fs::path& destination : {temp / "empty", temp / "full", temp / "file"}) {
    // An empty directory, a full directory and a file are all refused as AlreadyExists, and the
    // source stays an acquisition.
    EXPECT_EQ(acquisition->move_to(destination).error().kind, Kind::AlreadyExists) << destination;
    EXPECT_EQ(acquisition->path(), source);
    EXPECT_TRUE(util::is_acquisition(source));
  }
  EXPECT_TRUE(fs::is_empty(temp / "empty"));
  EXPECT_TRUE(fs::exists(temp / "full" / "keep"));
}

TEST_F(MoveTest, RefusedMovesKeepEverythingInPlace) {
  // A destination whose parent is missing, and one inside the source itself, both fail as Unknown
  // and create nothing.
  for (const fs::path& destination : {temp / "no" / "parent", source / "inside"}) {
    EXPECT_EQ(acquisition->move_to(destination).error().kind, Kind::Unknown) << destination;
    EXPECT_EQ(acquisition->path(), source);
    EXPECT_FALSE(fs::exists(destination));
  }
  EXPECT_TRUE(util::is_acquisition(source));

  // With metadata.yml gone the source is no longer an acquisition, so the move is refused as
  // InvalidPath.
  fs::remove(source / "metadata.yml");
  EXPECT_EQ(acquisition->move_to(temp / "elsewhere").error().kind, Kind::InvalidPath);
  EXPECT_FALSE(fs::exists(temp / "elsewhere"));
}

TEST_F(MoveTest, AcrossFileSystemsIsRefused) {
  const fs::path other = "/dev/shm";
  struct stat here {
  }, there{};
  // Skips when /dev/shm cannot be stat'ed or is on the same device as temp, because a rename there
  // would not cross file systems.
  if (::stat(temp.path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  // The temp directory's own name is included so that runs in different temp directories do not
  // collide under /dev/shm.
  const fs::path destination = other / ("kestrova-move-" + source.parent_path().filename().string());
  EXPECT_EQ(acquisition->move_to(destination).error().kind, Kind::Unknown);
  EXPECT_EQ(acquisition->path(), source);
  EXPECT_TRUE(util::is_acquisition(source));
  EXPECT_FALSE(fs::exists(destination));
}

TEST(PathInRoot, AcceptsOnlyOnePlainComponent) {
  const fs::path root = "/data/acquisitions";
  // Multi-byte UTF-8, a leading dot and a space are each accepted as one plain component.
  for (const std::string name : {"run_01", "r\xC3\xA9sultat", ".hidden", "a b"}) {
    auto path = util::path_in_root(root, name);
    ASSERT_TRUE(path.ok()) << name;
    EXPECT_EQ(*path, root / name);
  }
  const std::string refused[] = {
      "", ".", "..", "a/b", "/etc", "../x", "x/..", "a\nb", "bad\xff", std::string("a\0b", 3), std::string(256, 'n')};
  for (const std::string& name : refused) {
    auto path = util::path_in_root(root, name);
    ASSERT_FALSE(path.ok()) << name;
    EXPECT_EQ(path.error().kind, Kind::InvalidPath);
  }
}

// A client's name stays below the root however it is written: by components, with
// links resolved, compared component by component.
TEST_F(ListingTest, PathBelowRootKeepsClientsInsideTheRoot) {
  const fs::path root = temp / "root";
  fs::create_directories(root / "sub" / "acq");
  fs::create_directories(temp / "root2" / "acq");
  fs::create_directories(temp / "outside");
  fs::create_directory_symlink(temp / "outside", root / "away");
  fs::create_directory_symlink(temp / "root2", root / "sibling");
  fs::create_directory_symlink(root / "sub", root / "inner");
  fs::create_directory_symlink(root, root / "self");

  // Accepted names need not exist yet ("new", "sub/new/deeper"). Redundant slashes and "./" are
  // dropped. "inner" links inside the root, and the result keeps the name as written rather than
  // the link's target.
  const std::pair<std::string, fs::path> accepted[] = {
      {"sub/acq", root / "sub" / "acq"},
      {"sub/acq/", root / "sub" / "acq"},
      {"./sub//acq", root / "sub" / "acq"},
      {"new", root / "new"},
      {"inner/acq", root / "inner" / "acq"},
      {"a\nb", root / "a\nb"},
      {"sub/new/deeper", root / "sub" / "new" / "deeper"},
  };
  for (const auto& [name, path] : accepted) {
    auto found = util::path_below_root(root, name);
    ASSERT_TRUE(found.ok()) << name;
    EXPECT_EQ(*found, path) << name;
  }

  // These are refused: links leading out of the root or back to it ("away", "sibling", "self"),
  // any "..", absolute paths, and an embedded NUL after a valid prefix.
  const std::string refused[] = {
      "",     ".",      "./",      "..",          "../x", "a/../b", "/abs",         (temp / "outside").string(),
      "away", "away/x", "sibling", "sibling/acq", "self", "self/",  "../root2/acq", std::string("sub\0x", 5)};
  for (const std::string& name : refused) {
    auto found = util::path_below_root(root, name);
    ASSERT_FALSE(found.ok()) << name;
    EXPECT_EQ(found.error().kind, Kind::InvalidPath) << name;
  }
  // One plain component only for new acquisitions, and the same reach.
  EXPECT_FALSE(util::path_in_root(root, "sub/acq").ok());
  EXPECT_FALSE(util::path_in_root(root, "away").ok());
  // A single component that already names a directory is still accepted by path_in_root.
  EXPECT_EQ(*util::path_in_root(root, "sub"), root / "sub");
}

}  // namespace listing_test
}  // namespace velloc::acquisition
