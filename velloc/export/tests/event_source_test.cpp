#include "velloc/export/event_source.hpp"

#include <gtest/gtest.h>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/temp_dir.hpp"

namespace velloc::csv {
namespace event_source_test {

using namespace acquisition::testing;

// More chunks than the source keeps open: the later ones are still read.
TEST(EventSource, ReadsEveryChunkOfALongAcquisition) {
  testsupport::TempDir dir;
  auto acq = create_acquisition(dir / "run");
  write_chunks(acq.path(), std::vector<std::size_t>(80, 2));
  EventSource source(acq);
  for (std::uint64_t i : {0u, 1u, 127u, 128u, 159u, 3u, 140u}) {
    auto raw = source.get(i);
    ASSERT_TRUE(raw.ok()) << i;
    EXPECT_EQ(*raw, event_bytes(i));
  }
  auto past = source.get(160);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind, AcquisitionError::Kind::IndexOutOfBounds);
}

}  // namespace event_source_test
}  // namespace velloc::csv
