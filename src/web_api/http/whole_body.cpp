// A request body read whole: gathered in pieces of memory, each charged to the
// server's budget as it is taken, and joined once at its end.
//
// A declared length is the peer's word: a body is charged for what it has
// sent and one piece more, never for what it declares, so that slow clients
// that declare much hold what they sent and leave the rest of the budget to
// others. Pieces are mapped apart from the heap and unmapped as they are
// joined: a buffer grown by copies would leave its old rooms in the
// allocator's heaps, where they stay part of the process beyond the budget.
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
#include <vector>

#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http {

namespace {

// The first piece, and the least piece that follows it. A body that fits the
// first, as nearly every one does, is never copied.
constexpr std::size_t kFirstPiece = 64 * 1024;

// The largest piece: what a body may be charged beyond what it has sent.
constexpr std::size_t kLargestPiece = 1 << 20;

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// A piece of memory mapped on its own; its pages go back to the system when it goes.
class MappedPiece {
 public:
  // `size` bytes of room (the mapping takes whole pages); none when the process has no memory for it.
  static std::optional<MappedPiece> map(std::size_t size) {
    void* bytes = ::mmap(nullptr, whole_pages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) return std::nullopt;
    return MappedPiece(static_cast<char*>(bytes), size);
  }

  MappedPiece(MappedPiece&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedPiece& operator=(MappedPiece&&) = delete;
  ~MappedPiece() { unmap(); }

  std::span<char> bytes() const { return {bytes_, size_}; }

  void unmap() {
    if (bytes_ != nullptr) ::munmap(bytes_, whole_pages(size_));
    bytes_ = nullptr;
  }

 private:
  MappedPiece(char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  char* bytes_;
  std::size_t size_;
};

// The pieces of one body, and what the body has been charged for them.
class WholeBody {
 public:
  WholeBody(BodyReader& reader, std::size_t limit)
      : reader_(reader), declared_(reader.declared_length()), limit_(limit) {}

  std::size_t size() const { return size_; }

  // The room left in the last piece; empty when it is full.
  std::span<char> room() {
    if (!rest_.empty()) return rest_.back().bytes().subspan(used_);
    return std::span<char>(first_).subspan(used_);
  }
  void filled(std::size_t n) {
    used_ += n;
    size_ += n;
  }

  // A further piece, charged before it is taken; false when the budget or the
  // process has no memory for it. Only a full body grows: size() < limit.
  bool grow() {
    const std::size_t piece = next_piece();
    const bool first = first_.empty();
    const std::size_t charge = first ? piece : whole_pages(piece);
    if (!reader_.charge(charge)) return false;
    charged_ += charge;
    used_ = 0;
    if (first) return into_first(piece);
    try {
      auto mapped = MappedPiece::map(piece);
      if (!mapped) return false;
      rest_.push_back(std::move(*mapped));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The body in one string: none when the process has no memory for it. The
  // string is made once and charged from what the pieces were charged, and
  // each piece goes as soon as it has been copied: the body holds its length
  // and a piece at most while it is joined, and its length afterwards.
  std::optional<std::string> join() {
    if (rest_.empty()) {
      first_.resize(size_);  // within its room: no copy
      return std::move(first_);
    }
    std::string joined;
    try {
      joined.reserve(size_);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    } catch (const std::length_error&) {
      return std::nullopt;
    }
    joined.append(first_);
    std::string().swap(first_);
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      const auto bytes = rest_[i].bytes();
      joined.append(bytes.data(), i + 1 < rest_.size() ? bytes.size() : used_);
      rest_[i].unmap();
    }
    rest_.clear();
    reader_.release(charged_ - size_);
    charged_ = size_;
    return joined;
  }

 private:
  // As large as what the body holds already, between the first piece and the
  // largest; never past its declared length, nor past the limit.
  std::size_t next_piece() const {
    std::size_t piece = std::clamp(size_, kFirstPiece, kLargestPiece);
    if (declared_ && size_ < *declared_)
      piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, *declared_ - size_));
    return std::min(piece, limit_ - size_);
  }

  // The first piece is a string of its own, which a body that fits it becomes.
  bool into_first(std::size_t piece) {
    try {
      first_.resize(piece);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  BodyReader& reader_;
  const std::optional<std::uint64_t> declared_;
  const std::size_t limit_;
  std::string first_;
  std::vector<MappedPiece> rest_;
  std::size_t used_ = 0;  // of the last piece
  std::size_t size_ = 0;
  std::size_t charged_ = 0;
};

}  // namespace

boost::asio::awaitable<common::Result<std::string, BodyFault>> read_whole(Request& request, std::size_t limit) {
  if (!request.reader) {
    if (request.body.size() > limit) co_return common::Err{BodyFault::TooLarge};
    co_return std::move(request.body);
  }
  WholeBody whole(*request.reader, limit);
  for (;;) {
    const auto room = whole.room();
    if (!room.empty()) {
      auto got = co_await request.reader->read_some(room);
      if (!got.ok()) co_return common::Err{got.error()};
      if (*got == 0) break;
      whole.filled(*got);
      continue;
    }
    // The pieces are full: one byte more tells the end of a body that fits
    // them exactly from a longer one, before another piece is charged for it.
    char probe = 0;
    auto got = co_await request.reader->read_some(std::span<char>(&probe, 1));
    if (!got.ok()) co_return common::Err{got.error()};
    if (*got == 0) break;
    if (whole.size() >= limit) co_return common::Err{BodyFault::TooLarge};
    if (!whole.grow()) co_return common::Err{BodyFault::NoMemory};
    whole.room()[0] = probe;
    whole.filled(1);
  }
  auto joined = whole.join();
  if (!joined) co_return common::Err{BodyFault::NoMemory};
  co_return std::move(*joined);  // not copied: it may be large
}

}  // namespace kestrova_srv::web_api::http
