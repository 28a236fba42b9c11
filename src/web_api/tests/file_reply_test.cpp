#include "web_api/file_reply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <string>

#include "testsupport/io_threads.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_srv::web_api {
namespace file_reply_test {

namespace asio = boost::asio;
using velloc::acquisition::chunk::io::Fd;
using velloc::acquisition::file_io::RegularFile;

// Everything the source hands out, `piece` bytes asked for at a time; reading
// stops at the first 0 or error.
asio::awaitable<std::string> drain(FileReply& reply, std::size_t piece) {
  std::string out;
  std::string room(piece, '\0');
  for (;;) {
    auto got = co_await reply.read_some(std::span<char>(room.data(), room.size()));
    if (!got.ok() || *got == 0) break;
    out.append(room.data(), *got);
  }
  co_return out;
}

RegularFile opened(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(std::filesystem::file_size(path))};
}

// The file's bytes as they were when it was opened, whether its pages are in
// memory (read at once) or dropped from it (read where a read may wait), and
// whether the file grows or shrinks meanwhile.
TEST(FileReplyTest, HandsOutTheFileAsItWasOpened) {
  testsupport::TempDir temp;
  const auto path = temp / "item";
  std::string content;
  for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + ",";
  std::ofstream(path, std::ios::binary) << content;
  testsupport::IoThreads runtime(2);

  struct Case {
    const char* name;
    bool dropped;
    long change;  // bytes added (or cut, when negative) after opening
    std::size_t piece;
  };
  for (const Case c :
       {Case{"cached", false, 0, 100000}, Case{"dropped from memory", true, 0, 65536},
        Case{"grows after opening", false, 5000, 1 << 20}, Case{"shrinks after opening", false, -5000, 4096}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    FileReply reply(opened(path));
    if (c.dropped) {
      const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::fsync(fd.get()), 0);
      ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    std::filesystem::resize_file(path, content.size() + c.change);
    EXPECT_EQ(reply.size(), content.size());
    const std::string got = runtime.run(drain(reply, c.piece));
    const std::size_t expected = c.change < 0 ? content.size() + c.change : content.size();
    EXPECT_EQ(got.size(), expected);
    EXPECT_TRUE(got == content.substr(0, expected));
  }
}

// A span of the file (an event within its chunk): its bytes, however the
// pieces fall; a file that ends inside the span ends the bytes there.
TEST(FileReplyTest, HandsOutASpanOfTheFile) {
  testsupport::TempDir temp;
  const auto path = temp / "chunk";
  std::string content;
  for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + ";";
  constexpr std::uint64_t kOffset = 1000;
  constexpr std::uint64_t kLength = 2u << 20;
  testsupport::IoThreads runtime(2);
  for (const std::uint64_t cut : {std::uint64_t{0}, kOffset + kLength / 2, kOffset}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    FileReply reply(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), kOffset, kLength);
    if (cut > 0) std::filesystem::resize_file(path, cut);
    EXPECT_EQ(reply.size(), kLength);
    const std::string got = runtime.run(drain(reply, 300000));
    const std::uint64_t expected = cut > 0 ? cut - kOffset : kLength;
    EXPECT_EQ(got.size(), expected);
    EXPECT_TRUE(got == content.substr(kOffset, expected));
  }
}

}  // namespace file_reply_test
}  // namespace kestrova_srv::web_api
