// What handler code sees of HTTP: a request whose body is read on demand, and
// the reply it answers with. No networking types here, so that route files stay
// cheap to compile; the sessions translate to and from the wire.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "web_api/http/descriptor_budget.hpp"

namespace kestrova_srv::web_api::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET", "PUT", ...; "OTHER" for methods the router never serves.
std::string_view method_name(Method method);

using Header = std::pair<std::string, std::string>;

// Why a body could not be taken.
enum class BodyFault : std::uint8_t {
  TooLarge,  // longer than the taker accepts; the rest stays unread
  Broken,    // its framing was bad, or the peer stopped sending it or went away
};

// A request body still on the connection: it is read only when a handler asks,
// so that a request refused on its head never costs the reading of its body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes of the body into `into` (not empty); 0 once the body has ended.
  virtual boost::asio::awaitable<common::Result<std::size_t, BodyFault>> read_some(std::span<char> into) = 0;
};

struct Request {
  Method method = Method::Get;
  std::string path;   // the target before '?', as sent (not percent-decoded)
  std::string query;  // the target after '?', undecoded; empty when there is none
  std::optional<std::string> content_type;
  std::string body;  // the body of a request made in code; see `reader`
  // The body of a request from the network, unread; none for a request made in
  // code. Read it through read_whole() or body_reader().
  std::shared_ptr<BodyReader> reader;
};

// The whole body, at most `limit` bytes of it.
boost::asio::awaitable<common::Result<std::string, BodyFault>> read_whole(Request& request, std::size_t limit);

// The body as a stream of pieces, whether it is still on the connection or in `body`.
std::shared_ptr<BodyReader> body_reader(Request& request);

// A reply body sent from an open file, a piece at a time, so that a reply of
// any length costs the server one piece of memory.
class FileSlice {
 public:
  // Takes `fd` over; the bytes [offset, offset + size) are sent. `hold` is
  // given back once the file is closed.
  FileSlice(int fd, std::uint64_t offset, std::uint64_t size, DescriptorHold hold = {})
      : fd_(fd), offset_(offset), size_(size), hold_(std::move(hold)) {}
  ~FileSlice();
  FileSlice(const FileSlice&) = delete;
  FileSlice& operator=(const FileSlice&) = delete;

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t size_;
  DescriptorHold hold_;
};

struct Reply {
  std::uint16_t status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<Header> headers;  // further headers (Allow, Location, ...)
  // When set, the body is this file's bytes instead of `body`.
  std::shared_ptr<const FileSlice> file;

  // The value of a further header, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Splits a request target into its path and its query.
std::pair<std::string, std::string> split_target(std::string_view target);

}  // namespace kestrova_srv::web_api::http
