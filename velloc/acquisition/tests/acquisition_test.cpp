#include "velloc/acquisition/acquisition.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/file_size_limit.hpp"
#include "testsupport/no_block.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/chunk_counts.hpp"

namespace velloc::acquisition {
namespace acquisition_test {

namespace fs = std::filesystem;
using testing::create_acquisition;
using testing::event_bytes;
using testing::write_chunk;
using testing::write_chunks;
using Kind = AcquisitionError::Kind;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Directories settle after a short quiet time here instead of the second a
// live acquisition gets; still longer than a tick of file times, which change
// times could not tell apart.
constexpr std::chrono::milliseconds kShortSettleTime{50};

// Waits until reads may keep the counts of the closed chunks below `dir`; false
// when the deadline passed first.
bool wait_until_settled(const fs::path& dir) {
  detail::ChunkCounts counts(kShortSettleTime);
  return testsupport::eventually([&] { return counts.view(*Location(dir).directory()).settled; });
}

class AcquisitionTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp;
  fs::path root = temp / "run";
};

TEST_F(AcquisitionTest, OpenTestsForADirectoryWithMetadataFile) {
  fs::create_directories(temp / "empty");
  write_text(temp / "file", "x");
  fs::create_directories(temp / "dir_meta" / "metadata.yml");
  fs::create_directories(temp / "ok");
  write_text(temp / "ok" / "metadata.yml", "");

  EXPECT_EQ(Acquisition::open(temp / "missing").error().kind, Kind::InvalidPath);
  EXPECT_EQ(Acquisition::open(temp / "file").error().kind, Kind::InvalidPath);
  EXPECT_EQ(Acquisition::open(temp / "empty").error().kind, Kind::InvalidPath);
  EXPECT_TRUE(Acquisition::open(temp / "dir_meta").ok());
  auto opened = Acquisition::open(temp / "ok");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->path(), temp / "ok");
}

TEST_F(AcquisitionTest, CreateWritesMetadataThatReadsBack) {
  const Acquisition acquisition = create_acquisition(root);
  EXPECT_EQ(acquisition.path(), root);
  auto metadata = acquisition.metadata();
  ASSERT_TRUE(metadata.ok());
  EXPECT_TRUE(*metadata == testing::basic_metadata());
  EXPECT_EQ(*acquisition.metadata_str(), *testing::basic_metadata().to_yaml());
  // Only the metadata file: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(AcquisitionTest, CreateRefusesExistingNamesAndMissingParents) {
  fs::create_directories(root);
  write_text(root / "keep", "data");
  write_text(temp / "plain", "x");

  EXPECT_EQ(Acquisition::create(root, testing::basic_metadata()).error().kind, Kind::AlreadyExists);
  EXPECT_EQ(Acquisition::create(temp / "plain", testing::basic_metadata()).error().kind, Kind::AlreadyExists);
  EXPECT_EQ(Acquisition::create(temp / "no" / "run", testing::basic_metadata()).error().kind, Kind::InvalidPath);

  EXPECT_FALSE(fs::exists(root / "metadata.yml"));
  EXPECT_TRUE(fs::exists(root / "keep"));
  EXPECT_FALSE(fs::exists(temp / "no"));
}

// A directory path just short of the system's path limit can be made, but
// "metadata.yml" inside it cannot.
// A failed creation takes away the directory it made, so the name is free
// again; a creation at the path limit succeeds, every file of it being made
// below the new directory's descriptor.
TEST_F(AcquisitionTest, CreateRemovesItsDirectoryWhenTheMetadataCannotBeWritten) {
  testsupport::FileSizeLimit limit;
  ASSERT_TRUE(limit.set(8));  // shorter than any metadata text
  EXPECT_EQ(Acquisition::create(root, testing::basic_metadata()).error().kind, Kind::CreationError);
  limit.lift();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(Acquisition::create(root, testing::basic_metadata()).ok());

  fs::path parent = temp.path();
  while (parent.native().size() < 3800) parent /= std::string(200, 'p');
  fs::create_directories(parent);
  const fs::path target = parent / std::string(4090 - parent.native().size(), 't');
  ASSERT_TRUE(Acquisition::create(target, testing::basic_metadata()).ok());
  EXPECT_EQ(Acquisition::create(target, testing::basic_metadata()).error().kind, Kind::AlreadyExists);
}

TEST_F(AcquisitionTest, NameIsTheFinalComponent) {
  create_acquisition(root);
  fs::create_directories(root / "sub");
  const std::string bad_utf8 = "bad\xff\xfe";
  create_acquisition(temp / bad_utf8);

  const std::vector<std::pair<fs::path, std::string>> named = {
      {root, "run"}, {root.native() + "/", "run"}, {root.native() + "//./", "run"}, {root / ".", "run"}};
  for (const auto& [path, name] : named) {
    auto acquisition = Acquisition::open(path);
    ASSERT_TRUE(acquisition.ok()) << path;
    ASSERT_TRUE(acquisition->name().ok()) << path;
    EXPECT_EQ(*acquisition->name(), name) << path;
  }

  auto dotdot = Acquisition::open(root / "sub" / "..");
  ASSERT_TRUE(dotdot.ok());
  EXPECT_EQ(dotdot->name().error(), NameError::NoFinalComponent);
  EXPECT_EQ(dotdot->display_name(), "could not get acquisition name");

  auto not_utf8 = Acquisition::open(temp / bad_utf8);
  ASSERT_TRUE(not_utf8.ok());
  EXPECT_EQ(not_utf8->name().error(), NameError::NotUtf8);
  EXPECT_EQ(display(NameError::NotUtf8), "invalid acquisition name");
  EXPECT_EQ(not_utf8->display_name(), "bad\xEF\xBF\xBD\xEF\xBF\xBD");

  // A cut-off character is one ill-formed part, so it shows as one U+FFFD.
  create_acquisition(temp / "cut\xE2\x82");
  EXPECT_EQ(Acquisition::open(temp / "cut\xE2\x82")->display_name(), "cut\xEF\xBF\xBD");
}

TEST_F(AcquisitionTest, UnreadableMetadataIsReportedPerOperation) {
  const Acquisition acquisition = create_acquisition(root);
  write_text(root / "metadata.yml", "params: \xff\n");
  EXPECT_EQ(acquisition.metadata_str().error(), AcquisitionError::access("failed to read metadata"));
  EXPECT_EQ(acquisition.metadata().error().kind, MetadataError::Kind::InvalidName);

  write_text(root / "metadata.yml", "params: [\n");
  EXPECT_TRUE(acquisition.metadata_str().ok());
  EXPECT_EQ(acquisition.metadata().error().kind, MetadataError::Kind::SerializationError);

  fs::remove(root / "metadata.yml");
  fs::create_directories(root / "metadata.yml");
  EXPECT_EQ(acquisition.metadata_str().error(), AcquisitionError::access("failed to read metadata"));
}

class EventsTest : public AcquisitionTest {
 protected:
  void SetUp() override {
    create_acquisition(root);
    auto opened = Acquisition::open(root, kShortSettleTime);
    ASSERT_TRUE(opened.ok());
    acquisition.emplace(std::move(opened).value());
  }

  void expect_event(std::uint64_t index) {
    auto event = acquisition->get(index);
    ASSERT_TRUE(event.ok()) << index << ": " << event.error().debug();
    EXPECT_EQ(*event, event_bytes(index)) << index;
  }

  std::optional<Acquisition> acquisition;
};

TEST_F(EventsTest, IndexCountsOverTheChunksInOrder) {
  write_chunks(root, {5, 3});
  EXPECT_EQ(acquisition->chunk_count(), 2u);
  EXPECT_EQ(*acquisition->len(), 8u);
  for (std::uint64_t i = 0; i < 8; ++i) expect_event(i);
  EXPECT_EQ(acquisition->get(8).error().kind, Kind::IndexOutOfBounds);
}

TEST_F(EventsTest, NoChunksMeansNoEvents) {
  EXPECT_EQ(acquisition->chunk_count(), 0u);
  EXPECT_EQ(*acquisition->len(), 0u);
  EXPECT_EQ(acquisition->get(0).error().kind, Kind::IndexOutOfBounds);
}

TEST_F(EventsTest, WalkEndsAtTheFirstMissingPair) {
  write_chunks(root, {2, 2, 2, 2});
  fs::remove(root / "2.bin");
  EXPECT_EQ(acquisition->chunk_count(), 2u);
  EXPECT_EQ(*acquisition->len(), 4u);
  expect_event(3);
  EXPECT_EQ(acquisition->get(4).error().kind, Kind::IndexOutOfBounds);
}

// An event that `len` counted stored and that can no longer be found had its
// files taken away (a delete racing the reader, a chunk removed): that is told
// as a path that no longer leads to it, not as an index past the end. Once
// the directory or its metadata is gone, every event is.
TEST_F(EventsTest, EventsWhoseFilesAreGoneAreNoIndexPastTheEnd) {
  struct Case {
    std::string taken;
    std::function<void(const fs::path&)> take;
    std::vector<std::uint64_t> readable, gone, past_the_end;
  };
  auto remove = [](std::vector<std::string> names) {
    return [names](const fs::path& dir) {
      for (const std::string& name : names) fs::remove(dir / name);
    };
  };
  const std::vector<Case> cases = {
      {"the directory", [](const fs::path& dir) { fs::remove_all(dir); }, {}, {0, 4, 5, 9}, {}},
      {"the directory, moved away",
       [](const fs::path& dir) { fs::rename(dir, dir.string() + "-moved"); },
       {},
       {0, 5},
       {}},
      {"the metadata", remove({"metadata.yml"}), {0, 4}, {5, 9}, {}},
      {"the metadata and a chunk", remove({"metadata.yml", "1.idx"}), {0, 1}, {2, 5}, {}},
      {"the last chunk", remove({"2.bin", "2.idx"}), {0, 3}, {4}, {5, 9}},
      {"the first chunk's data", remove({"0.bin"}), {}, {0, 4}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    const fs::path dir = temp / c.taken;
    create_acquisition(dir);
    write_chunks(dir, {2, 2, 1});
    const Acquisition counting = *Acquisition::open(dir, kShortSettleTime);
    const Acquisition reading = counting;  // copies share what was counted
    ASSERT_EQ(*counting.len(), 5u);
    c.take(dir);
    for (std::uint64_t i : c.readable) EXPECT_EQ(*reading.get(i), event_bytes(i)) << i;
    for (std::uint64_t i : c.gone) EXPECT_EQ(reading.get(i).error().kind, Kind::InvalidPath) << i;
    for (std::uint64_t i : c.past_the_end) EXPECT_EQ(reading.get(i).error().kind, Kind::IndexOutOfBounds) << i;
  }
}

// What one handle counted says nothing of another directory made in the
// place of the one it counted in, nor of what a handle that never counted reads.
TEST_F(EventsTest, WhatWasCountedHoldsForItsDirectoryAndHandleAlone) {
  write_chunks(root, {3});
  ASSERT_EQ(*acquisition->len(), 3u);
  fs::remove_all(root);
  create_acquisition(root);
  write_chunks(root, {1});
  EXPECT_EQ(acquisition->get(1).error().kind, Kind::IndexOutOfBounds);
  fs::remove(root / "0.bin");
  fs::remove(root / "0.idx");
  EXPECT_EQ(Acquisition::open(root)->get(0).error().kind, Kind::IndexOutOfBounds);
}

// The settle time belongs to each handle's counts, not to the process: the
// same quiet directory has settled for one and not for another.
TEST_F(EventsTest, EachHandleWaitsItsOwnSettleTime) {
  write_chunks(root, {2, 2});
  const Directory directory = *Location(root).directory();
  EXPECT_TRUE(detail::ChunkCounts(std::chrono::nanoseconds(0)).view(directory).settled);
  EXPECT_FALSE(detail::ChunkCounts(std::chrono::hours(1)).view(directory).settled);
}

// Counts of earlier chunks are kept between calls once the directory has been
// quiet; they must be dropped as soon as chunk files are added, removed or
// replaced, and the chunk being written must always be read afresh.
TEST_F(EventsTest, ReadsFollowChangesAfterCountsWereKept) {
  write_chunks(root, {4, 4, 4});
  ASSERT_TRUE(wait_until_settled(root));
  for (std::uint64_t i = 0; i < 12; ++i) expect_event(i);

  write_chunk(root, 3, 12, 2);
  EXPECT_EQ(*acquisition->len(), 14u);
  expect_event(13);

  // Chunk 1 replaced by one with fewer events: everything after it shifts.
  fs::remove(root / "1.bin");
  fs::remove(root / "1.idx");
  write_chunk(root, 1, 4, 2);
  std::uint64_t first = 6;
  for (std::size_t n : {2, 3}) {
    fs::remove(root / (std::to_string(n) + ".bin"));
    fs::remove(root / (std::to_string(n) + ".idx"));
    write_chunk(root, n, first, 4);
    first += 4;
  }
  EXPECT_EQ(*acquisition->len(), 14u);
  for (std::uint64_t i = 0; i < 14; ++i) expect_event(i);

  // A different acquisition at the same path.
  fs::remove_all(root);
  create_acquisition(root);
  write_chunks(root, {1, 1});
  EXPECT_EQ(*acquisition->len(), 2u);
  expect_event(1);
  EXPECT_EQ(acquisition->get(2).error().kind, Kind::IndexOutOfBounds);
}

// A reader running beside the writer, which moves on to a new chunk every few
// events, must only ever see whole events at their own index.
TEST_F(EventsTest, ReadsWhileTheWriterAppends) {
  constexpr std::uint64_t kEvents = 600;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    {
      auto builder = chunk::WriteChunkFileBuilder::with_capacity(200);
      builder.metadata(testing::kMetadataText);
      std::size_t number = 0;
      // The next chunk is opened before the previous one is closed, and events
      // wait in the buffer between flushes.
      auto current = builder.open(root, number);
      for (std::uint64_t i = 0; i < kEvents && current.ok() && !failed; ++i) {
        auto event = event_bytes(i);
        if (!current->can_fit(event)) {
          auto next = builder.open(root, ++number);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow hand-over
          current = std::move(next);
        }
        failed = !current.ok() || !current->write(std::move(event)).ok() || (i % 3 == 0 && !current->flush().ok());
      }
    }  // the last chunk is closed, its buffered events written, before the reader is told
    done = true;
  });

  std::uint64_t checked = 0;
  for (bool finished = false; !finished && !::testing::Test::HasFailure();) {
    finished = done;
    auto length = acquisition->len();
    if (!length.ok()) {
      ADD_FAILURE() << length.error().debug();  // and still join the writer
      break;
    }
    for (; checked < *length; ++checked) expect_event(checked);
  }
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(checked, kEvents);
}

TEST(MiscDataKindTest, TextsMatchExactly) {
  for (auto kind : {MiscDataKind::ReadoutMetadata, MiscDataKind::PedestalsCalibration, MiscDataKind::TimingCalibration,
                    MiscDataKind::AdcToMvCalibration}) {
    auto parsed = MiscDataKind::from_str(MiscDataKind(kind).to_string());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, kind);
  }
  EXPECT_EQ(MiscDataKind(MiscDataKind::AdcToMvCalibration).to_string(), "adc2mv_calibration");
  for (const char* text : {"Readout_metadata", "readout_metadata ", "", "metadata.yml", "0.bin"}) {
    EXPECT_EQ(MiscDataKind::from_str(text).error().kind, MetadataError::Kind::InvalidName) << text;
  }
}

// The names a writer, an upload or a creation makes inside an acquisition,
// and names that only look like them.
TEST(StoreNamesTest, AreTheNamesTheStoreMakes) {
  const std::string temporary_of_item = ".readout_metadata.tmp-12-0-a3f";
  for (const std::string& name :
       {chunk::bin_name(0), chunk::idx_name(0), chunk::bin_name(12), chunk::idx_name(18446744073709551615u),
        std::string(kMetadataFileName), std::string(MiscDataKind(MiscDataKind::PedestalsCalibration).to_string()),
        std::string(MiscDataKind(MiscDataKind::AdcToMvCalibration).to_string()), temporary_of_item,
        std::string(".metadata.yml.tmp-1-2-3")}) {
    EXPECT_TRUE(is_store_name(name)) << name;
  }
  for (const char* name : {"00.bin", "01.idx", "-1.bin", "+1.bin", ".bin", "bin", "0.bin.old", "0.BIN", " 0.bin",
                           "18446744073709551616.bin", "metadata.yaml", "Metadata.yml", ".readout_metadata", ".tmp-1",
                           "..tmp-1", ".run.tmp-1", "readout_metadata.tmp-1", "run", ""}) {
    EXPECT_FALSE(is_store_name(name)) << name;
  }
}

// Inside an acquisition, no acquisition is made at a name the store uses
// there; elsewhere, and at other names, as before. Nowhere is one made as
// "metadata.yml": that would make its parent an acquisition.
TEST_F(AcquisitionTest, CreateRefusesTheStoresNamesInsideAnAcquisition) {
  create_acquisition(root);
  fs::create_directories(temp / "plain");
  for (const char* name : {"0.bin", "3.idx", "timing_calibration", ".timing_calibration.tmp-1-2-3"}) {
    EXPECT_EQ(Acquisition::create(root / name, testing::basic_metadata()).error().kind, Kind::InvalidPath) << name;
    EXPECT_FALSE(fs::exists(root / name)) << name;
    EXPECT_TRUE(Acquisition::create(temp / "plain" / name, testing::basic_metadata()).ok()) << name;
  }
  EXPECT_EQ(Acquisition::create(root / "metadata.yml", testing::basic_metadata()).error().kind, Kind::InvalidPath);
  fs::create_directories(temp / "empty");
  EXPECT_EQ(Acquisition::create(temp / "empty" / "metadata.yml", testing::basic_metadata()).error().kind,
            Kind::InvalidPath);
  EXPECT_FALSE(fs::exists(temp / "empty" / "metadata.yml"));
  EXPECT_TRUE(Acquisition::create(root / "nested", testing::basic_metadata()).ok());
  EXPECT_TRUE(Acquisition::create(root / "nested" / "00.bin", testing::basic_metadata()).ok());
}

TEST_F(AcquisitionTest, MiscDataIsStoredAndReplacedWhole) {
  const Acquisition acquisition = create_acquisition(root);
  const MiscDataKind kind = MiscDataKind::TimingCalibration;
  EXPECT_EQ(acquisition.misc_data(kind).error().kind, Kind::NoSuchMiscData);

  ASSERT_TRUE(acquisition.set_misc_data(MiscData({}, kind)).ok());
  EXPECT_TRUE(acquisition.misc_data(kind)->data().empty());

  ASSERT_TRUE(acquisition.set_misc_data(MiscData({1, 2, 3, 4}, kind)).ok());
  ASSERT_TRUE(acquisition.set_misc_data(MiscData({9}, kind)).ok());
  auto item = acquisition.misc_data(kind);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->kind(), kind);
  EXPECT_EQ(std::move(item).value().into_data(), std::vector<std::uint8_t>{9});
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);  // no leftovers
}

// The string and span forms store and read the same file as the MiscData forms.
TEST_F(AcquisitionTest, MiscDataBytesFormsMatchTheItemForms) {
  const Acquisition acquisition = create_acquisition(root);
  const MiscDataKind kind = MiscDataKind::AdcToMvCalibration;
  EXPECT_EQ(acquisition.misc_data_bytes(kind).error().kind, Kind::NoSuchMiscData);

  const std::vector<std::uint8_t> bytes{0, 0xff, 7, 0};
  ASSERT_TRUE(acquisition.set_misc_data(kind, bytes).ok());
  EXPECT_EQ(acquisition.misc_data_bytes(kind).value(), std::string("\0\xff\x07\0", 4));
  EXPECT_EQ(acquisition.misc_data(kind)->data(), bytes);

  ASSERT_TRUE(acquisition.set_misc_data(kind, std::span<const std::uint8_t>{}).ok());
  EXPECT_EQ(acquisition.misc_data_bytes(kind).value(), "");

  fs::create_directories(root / "readout_metadata");
  EXPECT_EQ(acquisition.misc_data_bytes(MiscDataKind::ReadoutMetadata).error().kind, Kind::AccessError);
}

TEST_F(AcquisitionTest, MiscDataFailures) {
  const Acquisition acquisition = create_acquisition(root);
  fs::create_directories(root / "readout_metadata");
  auto unreadable = acquisition.misc_data(MiscDataKind::ReadoutMetadata);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, Kind::AccessError);
  EXPECT_FALSE(unreadable.error().detail.empty());

  fs::remove_all(root);
  EXPECT_EQ(acquisition.set_misc_data(MiscData({1}, MiscDataKind::ReadoutMetadata)).error().kind, Kind::WriteError);
}

// A reader must see one whole item or the other, never a mixture or a part.
TEST_F(AcquisitionTest, MiscDataReadersNeverSeeAPartialItem) {
  const Acquisition acquisition = create_acquisition(root);
  const MiscDataKind kind = MiscDataKind::PedestalsCalibration;
  const std::vector<std::uint8_t> small(10, 1);
  const std::vector<std::uint8_t> large(1 << 18, 2);
  ASSERT_TRUE(acquisition.set_misc_data(MiscData(small, kind)).ok());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(acquisition.set_misc_data(MiscData(i % 2 ? small : large, kind)).ok());
    done = true;
  });
  while (!done) {
    auto item = acquisition.misc_data(kind);
    EXPECT_TRUE(item.ok());
    if (!item.ok()) break;
    EXPECT_TRUE(item->data() == small || item->data() == large) << item->data().size();
    if (!(item->data() == small || item->data() == large)) break;
  }
  writer.join();
}

// A FIFO or a device in the place of one of the acquisition's files is never
// read: each operation reports it as it reports any file it cannot read.
TEST_F(AcquisitionTest, OnlyRegularFilesAreRead) {
  const std::vector<std::string> names = {"metadata.yml", "timing_calibration", "0.idx", "0.bin"};
  for (const bool fifo : {true, false}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + (fifo ? " as a FIFO" : " as a device"));
      const fs::path dir = temp / (name + (fifo ? "-fifo" : "-device"));
      const Acquisition acquisition = create_acquisition(dir);
      write_chunks(dir, {2, 1});
      ASSERT_TRUE(acquisition.set_misc_data(MiscData({1, 2}, MiscDataKind::TimingCalibration)).ok());
      fs::remove(dir / name);
      if (fifo) {
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
      } else {
        fs::create_symlink("/dev/null", dir / name);
      }

      testsupport::expect_no_block(
          [&] {
            if (name == "metadata.yml") {
              EXPECT_EQ(acquisition.metadata_str().error(), AcquisitionError::access("failed to read metadata"));
              EXPECT_EQ(acquisition.metadata().error().kind, MetadataError::Kind::InvalidName);
            } else if (name == "timing_calibration") {
              EXPECT_EQ(acquisition.misc_data(MiscDataKind::TimingCalibration).error(),
                        AcquisitionError::access("not a regular file"));
            } else {
              EXPECT_EQ(acquisition.chunk_count(), 0u);
              EXPECT_EQ(*acquisition.len(), 0u);
              EXPECT_EQ(acquisition.get(0).error().kind, Kind::IndexOutOfBounds);
            }
          },
          {dir / name});
    }
  }
}

}  // namespace acquisition_test
}  // namespace velloc::acquisition
