#include "velloc/acquisition/event_reads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/chunk.hpp"

namespace velloc::acquisition {
namespace event_reads_test {

namespace fs = std::filesystem;
using chunk::io::Waiting;
using testing::create_acquisition;
using testing::event_bytes;
using testing::write_chunks;

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Moves the directory's modification time on by a second: a change made within
// one tick of the clock shows in its state all the same.
void mark_changed(const fs::path& directory) {
  fs::last_write_time(directory, fs::last_write_time(directory) + std::chrono::seconds(1));
}

// Drops the file's pages from memory, so that only a read that may wait gets its bytes.
void evict(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

class EventReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }

  // The event through the road that refuses to wait, then, when it would wait,
  // through the one that may: as a server reads it.
  common::Status<EventReadError> read(std::string_view name, std::uint64_t index, chunk::EventOut& out) {
    auto read = reads.read(below, name, index, out, Waiting::Refused);
    if (read.ok() || read.error() != EventReadError::WouldWait) return read;
    return reads.read(below, name, index, out, Waiting::Allowed);
  }

  // The error of reading the event, or nothing when it was read as stored.
  std::optional<EventReadError> check(std::string_view name, std::uint64_t index) {
    chunk::EventOut out;
    auto got = read(name, index, out);
    if (!got.ok()) return got.error();
    EXPECT_EQ(out.bytes, text(event_bytes(index))) << "event " << index;
    return std::nullopt;
  }

  // Four readers, as on a server's io threads and its pool, until `done`:
  // reader t reads the event `which(t, i)` names on its i-th read. What is read
  // is as stored; a failure is one that `allowed` accepts.
  template <class Which, class Allowed>
  std::vector<std::thread> readers_until(const std::atomic<bool>& done, Which which, Allowed allowed) {
    std::vector<std::thread> readers;
    for (std::uint64_t t = 0; t < 4; ++t) {
      readers.emplace_back([this, &done, which, allowed, t] {
        chunk::EventOut out;
        for (std::uint64_t i = 0; !done.load(); ++i) {
          const auto [name, index] = which(t, i);
          auto got = read(name, index, out);
          if (got.ok()) {
            EXPECT_EQ(out.bytes, text(event_bytes(index))) << name << " " << index;
          } else {
            EXPECT_TRUE(allowed(got.error())) << name << " " << index << ": " << display(got.error());
          }
        }
      });
    }
    return readers;
  }

  testsupport::TempDir temp;
  fs::path root = temp / "root";
  std::shared_ptr<const RootDir> below = std::make_shared<const RootDir>(root);
  // Directories count as quiet at once: what a read learns is kept from the first read.
  EventReads reads{std::chrono::nanoseconds(0)};
};

TEST_F(EventReadsTest, EveryEventAsStoredOnEitherRoad) {
  create_acquisition(root / "run");
  write_chunks(root / "run", {3, 0, 4, 2});
  for (const Waiting waiting : {Waiting::Allowed, Waiting::Refused}) {
    for (std::uint64_t index = 0; index < 9; ++index) {
      chunk::EventOut out;
      auto got = reads.read(below, "run", index, out, waiting);
      ASSERT_TRUE(got.ok()) << display(got.error()) << " at " << index;
      EXPECT_EQ(out.bytes, text(event_bytes(index)));
    }
  }
  EXPECT_EQ(check("run", 9), EventReadError::Unreadable);
  EXPECT_EQ(check("run", ~std::uint64_t{0}), EventReadError::Unreadable);
  EXPECT_EQ(check("./run/", 8), std::nullopt);
  EXPECT_EQ(check("nothing", 0), EventReadError::NoSuchAcquisition);
  EXPECT_EQ(check("run/0.bin", 0), EventReadError::NoSuchAcquisition);
  EXPECT_EQ(check("../root/run", 0), EventReadError::NoSuchAcquisition);
}

TEST_F(EventReadsTest, AReadOfPagesOutsideMemoryGoesWhereItMayWait) {
  create_acquisition(root / "run");
  write_chunks(root / "run", {3, 4});
  ASSERT_EQ(check("run", 5), std::nullopt);  // learns the acquisition
  evict(root / "run" / "1.bin");
  chunk::EventOut out;
  auto refused = reads.read(below, "run", 5, out, Waiting::Refused);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EventReadError::WouldWait);
  ASSERT_TRUE(reads.read(below, "run", 5, out, Waiting::Allowed).ok());
  EXPECT_EQ(out.bytes, text(event_bytes(5)));
  // The read that waited brought the pages in.
  ASSERT_TRUE(reads.read(below, "run", 5, out, Waiting::Refused).ok());
  EXPECT_EQ(out.bytes, text(event_bytes(5)));
}

// The bytes an event left in its file names, read from its descriptor.
std::string bytes_in_file(const chunk::EventInFile& event) {
  std::string bytes(event.length, '\0');
  const auto got =
      chunk::io::pread_all(event.bin.get(), reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), event.offset);
  EXPECT_EQ(got, static_cast<std::int64_t>(bytes.size()));
  return bytes;
}

// An event longer than a read holds is left in its file, with a descriptor of
// its own; one at the bound is read as any other.
// Alike on the first road, the one of what was learnt, and either of their waits.
TEST(EventReadsLongEventsTest, AnEventLongerThanAReadHoldsIsLeftInItsFile) {
  testsupport::TempDir temp;
  const fs::path root = temp / "root";
  fs::create_directories(root);
  create_acquisition(root / "run");
  std::vector<std::string> events{"first", std::string(EventReads::kInMemoryBytes, 'a'), "third", {}};
  for (std::size_t i = 0; i <= EventReads::kInMemoryBytes; ++i) events[3] += static_cast<char>('0' + i % 43);
  {
    auto builder = chunk::WriteChunkFileBuilder::with_capacity(8 << 20);
    builder.metadata(testing::kMetadataText);
    auto writer = builder.open(root / "run", 0);
    ASSERT_TRUE(writer.ok());
    for (const std::string& event : events)
      ASSERT_TRUE(writer->write(std::span(reinterpret_cast<const std::uint8_t*>(event.data()), event.size())).ok());
  }
  const auto below = std::make_shared<const RootDir>(root);
  for (const auto settle_time : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(kSettleTime)}) {
    EventReads reads{settle_time};
    for (int pass = 0; pass < 2; ++pass) {
      for (const Waiting waiting : {Waiting::Refused, Waiting::Allowed}) {
        for (std::uint64_t index = 0; index < events.size(); ++index) {
          SCOPED_TRACE("settle time " + std::to_string(settle_time.count()) + ", pass " + std::to_string(pass) +
                       ", event " + std::to_string(index));
          chunk::EventOut out;
          auto got = reads.read(below, "run", index, out, waiting);
          if (!got.ok() && got.error() == EventReadError::WouldWait)
            got = reads.read(below, "run", index, out, Waiting::Allowed);
          ASSERT_TRUE(got.ok()) << display(got.error());
          if (events[index].size() <= EventReads::kInMemoryBytes) {
            EXPECT_FALSE(out.in_file.has_value());
            EXPECT_TRUE(out.bytes == events[index]);
            continue;
          }
          ASSERT_TRUE(out.in_file.has_value());
          EXPECT_TRUE(out.bytes.empty());
          EXPECT_EQ(out.in_file->length, events[index].size());
          EXPECT_TRUE(bytes_in_file(*out.in_file) == events[index]);
        }
      }
    }
  }
}

TEST_F(EventReadsTest, EventsOfAChunkBeingWrittenOnlyAsFarAsItsIndex) {
  create_acquisition(root / "run");
  write_chunks(root / "run", {3});
  auto builder = chunk::WriteChunkFileBuilder::with_capacity(1 << 20);
  builder.metadata(testing::kMetadataText);
  auto writer = builder.open(root / "run", 1);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->allocate().ok());  // the ".bin" reaches far past its events
  ASSERT_TRUE(writer->write(event_bytes(3)).ok());
  ASSERT_TRUE(writer->flush().ok());
  EXPECT_EQ(check("run", 3), std::nullopt);
  EXPECT_EQ(check("run", 4), EventReadError::Unreadable);
  ASSERT_TRUE(writer->write(event_bytes(4)).ok());
  EXPECT_EQ(check("run", 4), EventReadError::Unreadable);  // still buffered
  ASSERT_TRUE(writer->flush().ok());
  EXPECT_EQ(check("run", 4), std::nullopt);
  EXPECT_EQ(check("run", 5), EventReadError::Unreadable);
}

TEST_F(EventReadsTest, WhatWasLearntFollowsTheDirectory) {
  create_acquisition(root / "run");
  write_chunks(root / "run", {2, 2});
  ASSERT_EQ(check("run", 3), std::nullopt);

  testing::write_chunk(root / "run", 2, 4, 3);  // a new chunk
  mark_changed(root / "run");
  EXPECT_EQ(check("run", 6), std::nullopt);

  fs::rename(root / "run", root / "moved");
  EXPECT_EQ(check("run", 0), EventReadError::NoSuchAcquisition);
  EXPECT_EQ(check("moved", 6), std::nullopt);

  fs::remove(root / "moved" / "metadata.yml");
  mark_changed(root / "moved");
  EXPECT_EQ(check("moved", 0), EventReadError::NoSuchAcquisition);

  fs::remove_all(root / "moved");
  EXPECT_EQ(check("moved", 0), EventReadError::NoSuchAcquisition);
}

// A name that is a link, or passes one, is refused on every read, also after
// the acquisition it leads to was read by its own name.
TEST_F(EventReadsTest, ALinkInsideIsRefusedOnEveryRead) {
  create_acquisition(root / "first");
  write_chunks(root / "first", {2});
  fs::create_directories(root / "sub");
  create_acquisition(root / "sub" / "second");
  write_chunks(root / "sub" / "second", {5});
  fs::create_directory_symlink("first", root / "link");
  fs::create_directory_symlink("sub", root / "sub-link");
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(check("first", 1), std::nullopt);
    EXPECT_EQ(check("sub/second", 4), std::nullopt);
    EXPECT_EQ(check("link", 1), EventReadError::NoSuchAcquisition);
    EXPECT_EQ(check("sub-link/second", 4), EventReadError::NoSuchAcquisition);
  }
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The store's writers draw on the same descriptors: however many chunks are
// read, few stay open.
TEST_F(EventReadsTest, FewChunkFilesStayOpen) {
  create_acquisition(root / "run");
  write_chunks(root / "run", std::vector<std::size_t>(40, 1));
  const std::size_t before = open_descriptors();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint64_t index = 0; index < 40; ++index) ASSERT_EQ(check("run", index), std::nullopt);
  }
  EXPECT_LE(open_descriptors(), before + 1 + 2 * 16);  // the root, held open, and 16 pairs
}

// The descriptors of this process that lead below `directory`, as the kernel
// names them: a file removed while open shows as "<path> (deleted)".
std::vector<std::string> held_below(const fs::path& directory) {
  std::vector<std::string> held;
  const std::string prefix = fs::canonical(directory).native() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.native().starts_with(prefix)) held.push_back(target.native());
  }
  return held;
}

// A directory removed or moved away lets go of the chunk files kept open for
// it: at once when the owner says names changed, otherwise at the next read
// of its name, so that removing an acquisition frees its space.
TEST_F(EventReadsTest, WhatIsGoneIsLetGoOf) {
  enum class Then : std::uint8_t { Forget, ReadAgain };
  struct Case {
    const char* what;
    void (*change)(const fs::path& root);
    Then then;
  };
  const Case cases[] = {
      {"removed, names changed", [](const fs::path& root) { fs::remove_all(root / "run"); }, Then::Forget},
      {"removed, read again", [](const fs::path& root) { fs::remove_all(root / "run"); }, Then::ReadAgain},
      {"moved, then the new name removed",
       [](const fs::path& root) {
         fs::rename(root / "run", root / "moved");
         fs::remove_all(root / "moved");
       },
       Then::Forget},
      {"moved away, read again", [](const fs::path& root) { fs::rename(root / "run", root.parent_path() / "away"); },
       Then::ReadAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(temp / "away");
    create_acquisition(root / "run");
    write_chunks(root / "run", {2, 3});
    for (const std::uint64_t index : {0, 4, 1}) ASSERT_EQ(check("run", index), std::nullopt);
    ASSERT_FALSE(held_below(root).empty());  // what the cache holds for later reads

    c.change(root);
    if (c.then == Then::Forget) {
      reads.forget_gone(below);
    } else {
      EXPECT_EQ(check("run", 0), EventReadError::NoSuchAcquisition);
    }
    EXPECT_EQ(held_below(root), std::vector<std::string>{});
    if (fs::exists(temp / "away")) {
      EXPECT_EQ(held_below(temp / "away"), std::vector<std::string>{});
    }
  }
}

// What is kept of acquisitions still there stays: forgetting what is gone
// takes nothing from them.
TEST_F(EventReadsTest, ForgettingWhatIsGoneKeepsTheRest) {
  create_acquisition(root / "kept");
  write_chunks(root / "kept", {2, 3});
  create_acquisition(root / "gone");
  write_chunks(root / "gone", {1});
  for (const char* name : {"kept", "gone"}) {
    for (const std::uint64_t index : {0, 0}) ASSERT_EQ(check(name, index), std::nullopt);
  }
  const std::size_t kept = held_below(root / "kept").size();
  ASSERT_GT(kept, 0u);
  fs::remove_all(root / "gone");
  reads.forget_gone(below);
  EXPECT_EQ(held_below(root / "kept").size(), kept);
  EXPECT_EQ(held_below(root).size(), kept);
  EXPECT_EQ(check("kept", 4), std::nullopt);
}

// Readers on several threads, as on a server's io threads and its pool, while
// chunks are added and the acquisition is learnt again and again.
TEST_F(EventReadsTest, ConcurrentReadsWhileChunksAreAdded) {
  create_acquisition(root / "run");
  write_chunks(root / "run", {4});
  create_acquisition(root / "other");
  write_chunks(root / "other", {6});
  constexpr std::size_t kChunks = 24;  // more pairs than are held open
  std::atomic<bool> done{false};
  std::vector<std::thread> readers = readers_until(
      done,
      [](std::uint64_t t, std::uint64_t i) {
        return std::pair{i % 5 == 0 ? "other" : "run", (i * 7 + t) % (4 * (kChunks + 1))};
      },
      [](EventReadError error) { return error == EventReadError::Unreadable; });
  for (std::size_t number = 1; number <= kChunks; ++number) {
    testing::write_chunk(root / "run", number, 4 * number, 4);
    mark_changed(root / "run");
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  for (std::uint64_t index = 0; index < 4 * (kChunks + 1); ++index) EXPECT_EQ(check("run", index), std::nullopt);
}

// Reads in flight while the acquisition is removed and forgotten again and
// again finish on what they hold; once they are done, nothing below stays open.
TEST_F(EventReadsTest, ReadsWhileAcquisitionsAreRemoved) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers = readers_until(
      done, [](std::uint64_t t, std::uint64_t i) { return std::pair{"run", (i + t) % 5}; },
      [](EventReadError error) {
        return error == EventReadError::NoSuchAcquisition || error == EventReadError::Unreadable;
      });
  for (int round = 0; round < 40; ++round) {
    create_acquisition(root / "run");
    write_chunks(root / "run", {2, 3});
    chunk::EventOut out;
    ASSERT_TRUE(read("run", 4, out).ok());
    fs::remove_all(root / "run");
    reads.forget_gone(below);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(held_below(root), std::vector<std::string>{});
}

}  // namespace event_reads_test
}  // namespace velloc::acquisition
