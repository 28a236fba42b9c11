#include "web_api/http/message.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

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
    const std::size_t n = std::min(into.size(), bytes_.size() - taken_);
    std::memcpy(into.data(), bytes_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t taken_ = 0;
};

// What one read of a whole body asks for at a time.
constexpr std::size_t kWholePiece = 64 * 1024;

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
  // A declared length within the limit is given its room at once: the body
  // then grows without copies, and takes memory only as its bytes arrive.
  // Grown as it goes, a body would hold up to twice its size, and leave the
  // copies it freed to the allocator.
  const auto declared = request.reader->declared_length();
  const std::optional<std::size_t> room_given =
      declared && *declared <= limit ? std::optional(static_cast<std::size_t>(*declared) + 1) : std::nullopt;
  std::string whole;
  if (room_given) whole.reserve(*room_given);
  for (;;) {
    // One byte past the limit (or the declared length) tells the end of a
    // body of exactly that many bytes from a longer one.
    std::size_t room = std::min(kWholePiece, limit + 1 - whole.size());
    if (room_given) room = std::min(room, *room_given - whole.size());
    const std::size_t before = whole.size();
    whole.resize(before + room);
    auto got = co_await request.reader->read_some(std::span<char>(whole.data() + before, room));
    if (!got.ok()) co_return common::Err{got.error()};
    whole.resize(before + *got);
    if (*got == 0) co_return std::move(whole);  // not copied: it may be large
    if (whole.size() > limit) co_return common::Err{BodyFault::TooLarge};
    if (!request.reader->charge(*got)) co_return common::Err{BodyFault::NoMemory};
  }
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), std::string()};
  return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

}  // namespace kestrova_srv::web_api::http
