#include "web_api/http/message.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

namespace kestrova_srv::web_api::http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
    case Method::Patch:
      return "PATCH";
    case Method::Options:
      return "OPTIONS";
    case Method::Other:
      return "OTHER";
  }
  return "OTHER";
}

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_ignoring_case(key, name)) return value;
  return std::nullopt;
}

namespace {

// A body made in code, handed out in pieces like one from the connection.
class StringReader final : public BodyReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}

  boost::asio::awaitable<common::Result<std::size_t, BodyFault>> read_some(std::span<char> into) override {
    co_return read_ready(into);
  }

  common::Result<std::size_t, BodyFault> read_ready(std::span<char> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size() - taken_);
    std::memcpy(into.data(), bytes_.data() + taken_, n);
    taken_ += n;
    return n;
  }

  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t taken_ = 0;
};

// What one read of a whole body asks for at a time, and the room it is first given.
constexpr std::size_t kWholePiece = 64 * 1024;

// What of its declared length a body must have sent before the rest of that
// length is granted at once.
constexpr std::size_t kProvenPart = 1 << 20;

// The room a whole body grows to next, once it has filled `room`: twice as
// much, never past `limit`; and never past its declared length, which it is
// given whole once it has sent kProvenPart of it. Large rooms that grow by
// halves would leave their old halves to the allocator's heaps, which keep
// them: the budget would bound what bodies hold, not what the process does.
std::size_t next_room(std::size_t room, std::size_t filled, std::optional<std::uint64_t> declared, std::size_t limit) {
  const std::size_t doubled = std::min(limit, std::max(room * 2, kWholePiece));
  if (!declared || filled >= *declared) return doubled;
  const auto rest = static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limit));
  return filled >= kProvenPart ? rest : std::min(doubled, rest);
}

// Gives `whole` room for `room` bytes, `granted` until now, once the budget has
// granted the rest; false when the budget is spent or the process has no
// memory for it. The room is made in a string of its own: one that grows in
// place may take twice what it held, more than was granted. The old room goes
// in the same step, with no wait between: beyond the budget, the process holds
// at most one old room per thread at a time.
bool make_room(BodyReader& reader, std::string& whole, std::size_t& granted, std::size_t room) {
  if (!reader.charge(room - granted)) return false;
  granted = room;
  try {
    std::string bigger;
    bigger.reserve(room);
    bigger.append(whole);
    whole.swap(bigger);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<BodyReader> body_reader(Request& request) {
  if (request.reader) return request.reader;
  return std::make_shared<StringReader>(std::move(request.body));
}

boost::asio::awaitable<common::Result<std::string, BodyFault>> read_whole(Request& request, std::size_t limit) {
  if (!request.reader) {
    if (request.body.size() > limit) co_return common::Err{BodyFault::TooLarge};
    co_return std::move(request.body);
  }
  // The body takes memory only as the budget grants it, a room at a time:
  // a declared length is the peer's word, and a peer that declares 64 MiB and
  // sends a byte must cost a room, not 64 MiB. The room it holds is what it
  // has been charged.
  const auto declared = request.reader->declared_length();
  std::string whole;
  std::size_t granted = 0;
  for (;;) {
    if (whole.size() < granted) {
      const std::size_t before = whole.size();
      const std::size_t room = std::min(kWholePiece, granted - before);
      whole.resize(before + room);  // within the room granted: no allocation
      auto got = co_await request.reader->read_some(std::span<char>(whole.data() + before, room));
      if (!got.ok()) co_return common::Err{got.error()};
      whole.resize(before + *got);
      if (*got == 0) co_return std::move(whole);  // not copied: it may be large
      continue;
    }
    // The room is full: one byte more tells the end of a body that fits it
    // exactly from a longer one, before more room is charged for it.
    char probe = 0;
    auto got = co_await request.reader->read_some(std::span<char>(&probe, 1));
    if (!got.ok()) co_return common::Err{got.error()};
    if (*got == 0) co_return std::move(whole);
    if (whole.size() >= limit) co_return common::Err{BodyFault::TooLarge};
    if (!make_room(*request.reader, whole, granted, next_room(granted, whole.size(), declared, limit)))
      co_return common::Err{BodyFault::NoMemory};
    whole.push_back(probe);
  }
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), std::string()};
  return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

}  // namespace kestrova_srv::web_api::http
