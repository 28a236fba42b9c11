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
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kestrova_srv::web_api::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET", "PUT", ...; "OTHER" for methods the router never serves.
std::string_view method_name(Method method);

using Header = std::pair<std::string, std::string>;

// Why a body could not be taken.
enum class BodyFault : std::uint8_t {
  TooLarge,  // longer than the taker accepts; the rest stays unread
  Broken,    // its framing was bad, or the peer stopped sending it or went away
  NoMemory,  // the server's memory for bodies held whole is spent; the rest stays unread
};

// A request body still on the connection: it is read only when a handler asks,
// so that a request refused on its head never costs the reading of its body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes of the body into `into` (not empty); 0 once the body has ended.
  virtual boost::asio::awaitable<common::Result<std::size_t, BodyFault>> read_some(std::span<char> into) = 0;
  // The next bytes of the body that are there without a wait, into `into`
  // (not empty); 0 when none are yet, or the body has ended (read_some tells
  // which). A reader that cannot tell has none.
  virtual common::Result<std::size_t, BodyFault> read_ready(std::span<char> into) {
    (void)into;
    return std::size_t{0};
  }
  // The body's length as its head declares it; none for a body framed in chunks.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Charges `bytes` more of room for this body, held whole in memory, to the
  // budget of the server it came to, until the request has been served: false
  // when that is spent, and then the connection ends after its reply. A body
  // made in code charges nothing.
  virtual bool charge(std::size_t bytes) {
    (void)bytes;
    return true;
  }
  // Gives `bytes` of what charge() took back to the budget: the body holds
  // that much less.
  virtual void release(std::size_t bytes) { (void)bytes; }
};

// A body read whole (read_whole). One that outgrows a small first room lives
// in memory mapped apart from the heap, grown in place as its bytes arrive
// and unmapped when it goes: a buffer grown by copies would leave its old
// rooms in the allocator's heaps, where they stay part of the process beyond
// the budget for bodies.
class WholeBody {
 public:
  WholeBody() = default;
  // A body made in code.
  explicit WholeBody(std::string text) : small_(std::move(text)), size_(small_.size()) {}
  WholeBody(WholeBody&& other) noexcept;
  WholeBody& operator=(WholeBody&& other) noexcept;
  WholeBody(const WholeBody&) = delete;
  WholeBody& operator=(const WholeBody&) = delete;
  ~WholeBody() { unmap(); }

  std::string_view text() const { return {mapped_ != nullptr ? mapped_ : small_.data(), size_}; }

 private:
  friend class WholeBodyGrowth;
  void unmap();

  std::string small_;       // the first room, which nearly every body fits
  char* mapped_ = nullptr;  // the room of a body that outgrew it
  std::size_t mapped_bytes_ = 0;
  std::size_t size_ = 0;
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
  // The body once read whole, for the route's inputs to take.
  WholeBody whole;
};

// The whole body, at most `limit` bytes of it, in memory charged
// (BodyReader::charge) a step at a time as its bytes arrive: NoMemory when
// the budget or the process has no more. Once read, it is charged what it
// holds, its length in whole pages. A body whose head declares more than
// `limit` is TooLarge before any of it is read or charged.
boost::asio::awaitable<common::Result<WholeBody, BodyFault>> read_whole(Request& request, std::size_t limit);

// The body as a stream of pieces, whether it is still on the connection or in `body`.
std::shared_ptr<BodyReader> body_reader(Request& request);

// A reply body handed out a piece at a time by the side that made the reply (a
// file, read where a wait for the disk holds up no connection), so that a reply
// of any length costs the server one piece of memory.
class ReplySource {
 public:
  virtual ~ReplySource() = default;
  // The body's length, sent ahead of it.
  virtual std::uint64_t size() const = 0;
  // The next bytes of the body into `into` (not empty, no longer than what is
  // left). 0 or an error cuts the reply short, which the peer sees as its
  // connection closing early.
  virtual boost::asio::awaitable<common::Result<std::size_t, std::error_code>> read_some(std::span<char> into) = 0;
};

struct Reply {
  std::uint16_t status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<Header> headers;  // further headers (Allow, Location, ...)
  // When set, the body comes from here instead of `body`.
  std::shared_ptr<ReplySource> source;

  // The value of a further header, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Splits a request target into its path and its query.
std::pair<std::string, std::string> split_target(std::string_view target);

}  // namespace kestrova_srv::web_api::http
