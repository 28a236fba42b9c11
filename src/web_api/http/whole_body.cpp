// A request body read whole, charged to the server's budget a step at a time
// as its bytes arrive.
//
// A declared length is the peer's word: a body is charged for what it has
// sent and one step more, never for what it declares, so that slow clients
// that declare much hold what they sent and leave the rest of the budget to
// others. A body that outgrows its first room is moved once into a mapping of
// its own, which grows in place (the system moves its pages, not their
// bytes) and goes back to the system whole when the body goes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http {

namespace {

// The first room, and the least step after it. A body that fits the first
// room, as nearly every one does, stays in the heap and is never copied.
constexpr std::size_t kFirstRoom = 64 * 1024;

// The largest step: what a body may be charged beyond what it has sent.
constexpr std::size_t kLargestStep = 1 << 20;

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

WholeBody::WholeBody(WholeBody&& other) noexcept
    : small_(std::move(other.small_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)),
      size_(std::exchange(other.size_, 0)) {}

WholeBody& WholeBody::operator=(WholeBody&& other) noexcept {
  if (this == &other) return *this;
  unmap();
  small_ = std::move(other.small_);
  mapped_ = std::exchange(other.mapped_, nullptr);
  mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void WholeBody::unmap() {
  if (mapped_ != nullptr) ::munmap(mapped_, mapped_bytes_);
  mapped_ = nullptr;
  mapped_bytes_ = 0;
}

// One body as it is read: the room its next bytes go to, and what it has been
// charged for the memory it holds.
class WholeBodyGrowth {
 public:
  WholeBodyGrowth(BodyReader& reader, std::size_t limit)
      : reader_(reader), declared_(reader.declared_length()), limit_(limit) {}

  std::size_t size() const { return body_.size_; }

  // What is left of the room; empty when the body fills it.
  std::span<char> room() {
    char* start = body_.mapped_ != nullptr ? body_.mapped_ : body_.small_.data();
    return {start + body_.size_, room_ - body_.size_};
  }
  void filled(std::size_t n) { body_.size_ += n; }

  // A step more of room, charged before it is taken; false when the budget or
  // the process has no memory for it. Only a full body grows, and only below
  // the limit.
  bool grow() {
    if (room_ == 0) return first_room(next_step());
    return map(body_.size_ + next_step());
  }

  // The body, charged what it holds: its length in whole pages once it has
  // been mapped; its first room before.
  WholeBody finish() {
    if (body_.mapped_ == nullptr) {
      body_.small_.resize(body_.size_);  // within its room: no copy
      return std::move(body_);
    }
    const std::size_t bytes = whole_pages(body_.size_);
    if (bytes < body_.mapped_bytes_) {
      ::munmap(body_.mapped_ + bytes, body_.mapped_bytes_ - bytes);
      uncharge(body_.mapped_bytes_ - bytes);
      body_.mapped_bytes_ = bytes;
    }
    return std::move(body_);
  }

 private:
  // As much as the body holds already, between the first room and the
  // largest step; never past its declared length, nor past the limit.
  std::size_t next_step() const {
    std::size_t step = std::clamp(body_.size_, kFirstRoom, kLargestStep);
    if (declared_ && body_.size_ < *declared_)
      step = static_cast<std::size_t>(std::min<std::uint64_t>(step, *declared_ - body_.size_));
    return std::min(step, limit_ - body_.size_);
  }

  bool first_room(std::size_t bytes) {
    if (!reader_.charge(bytes)) return false;
    try {
      body_.small_.resize(bytes);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    room_ = bytes;
    return true;
  }

  // Room for `room` bytes in the body's mapping, made or grown to whole pages.
  bool map(std::size_t room) {
    const std::size_t bytes = whole_pages(room);
    if (!reader_.charge(bytes - body_.mapped_bytes_)) return false;
    void* at = body_.mapped_ == nullptr
                   ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : ::mremap(body_.mapped_, body_.mapped_bytes_, bytes, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) {
      uncharge(bytes - body_.mapped_bytes_);
      return false;
    }
    if (body_.mapped_ == nullptr) leave_first_room(static_cast<char*>(at));
    body_.mapped_ = static_cast<char*>(at);
    body_.mapped_bytes_ = bytes;
    room_ = room;
    return true;
  }

  // The bytes of the first room move to the mapping at `at`, and the room goes.
  void leave_first_room(char* at) {
    std::memcpy(at, body_.small_.data(), body_.size_);
    std::string().swap(body_.small_);
    uncharge(room_);
  }

  void uncharge(std::size_t bytes) { reader_.release(bytes); }

  BodyReader& reader_;
  const std::optional<std::uint64_t> declared_;
  const std::size_t limit_;
  WholeBody body_;
  std::size_t room_ = 0;
};

boost::asio::awaitable<common::Result<WholeBody, BodyFault>> read_whole(Request& request, std::size_t limit) {
  if (!request.reader) {
    if (request.body.size() > limit) co_return common::Err{BodyFault::TooLarge};
    co_return WholeBody(std::move(request.body));
  }
  // A body that says on its head it is too long is refused unread: none of it
  // is worth the budget or the wait.
  const auto declared = request.reader->declared_length();
  if (declared && *declared > limit) co_return common::Err{BodyFault::TooLarge};
  WholeBodyGrowth whole(*request.reader, limit);
  for (;;) {
    const auto room = whole.room();
    if (!room.empty()) {
      auto got = co_await request.reader->read_some(room);
      if (!got.ok()) co_return common::Err{got.error()};
      if (*got == 0) break;
      whole.filled(*got);
      continue;
    }
    // The room is full: one byte more tells the end of a body that fits it
    // exactly from a longer one, before more room is charged for it.
    char probe = 0;
    auto got = co_await request.reader->read_some(std::span<char>(&probe, 1));
    if (!got.ok()) co_return common::Err{got.error()};
    if (*got == 0) break;
    if (whole.size() >= limit) co_return common::Err{BodyFault::TooLarge};
    if (!whole.grow()) co_return common::Err{BodyFault::NoMemory};
    whole.room()[0] = probe;
    whole.filled(1);
  }
  co_return whole.finish();
}

}  // namespace kestrova_srv::web_api::http
