// A reply body read from an open file. Each piece is read on the io thread
// when the page cache holds it, else on the blocking pool: a wait for the disk
// never holds up the connections and hand-offs that share the io threads. A
// file system that cannot tell whether a read would wait sends every piece to
// the pool, except one kept in memory (tmpfs), which has no disk to wait for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "common/result.hpp"
#include "velloc/acquisition/file_io.hpp"
#include "web_api/http/descriptor_budget.hpp"
#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api {

class FileReply final : public http::ReplySource {
 public:
  // Sends the file's bytes up to its size when it was opened. `hold` is given
  // back once the file is closed.
  explicit FileReply(velloc::acquisition::file_io::RegularFile file, http::DescriptorHold hold = {});
  // Sends the `length` bytes from `offset` on; a file that ends before them
  // cuts the reply short.
  FileReply(velloc::acquisition::chunk::io::Fd fd, std::uint64_t offset, std::uint64_t length,
            http::DescriptorHold hold = {});

  std::uint64_t size() const override { return size_; }
  boost::asio::awaitable<common::Result<std::size_t, std::error_code>> read_some(std::span<char> into) override;

 private:
  http::DescriptorHold hold_;  // declared before fd_: given back once the file is closed
  velloc::acquisition::chunk::io::Fd fd_;
  std::uint64_t size_;
  std::uint64_t offset_;  // in the file, of the next byte to send
  std::uint64_t sent_ = 0;
  bool in_memory_;  // on a file system without a disk
};

}  // namespace kestrova_srv::web_api
