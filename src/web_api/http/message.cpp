/*
 * Method names, case-insensitive header lookup and target splitting for handler code. StringReader
 * lets a body made in code be read through the same BodyReader interface as one still on the
 * connection.
 */
#include "web_api/http/message.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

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
  // Reached only for a value outside the enumerators, such as one made by a cast.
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
  // The first match wins, so a repeated header answers with its first value.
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
    // bytes_.size() - taken_ is what remains; once it is 0 each call copies nothing and returns 0,
    // which marks the end.
    const std::size_t n = std::min(into.size(), bytes_.size() - taken_);
    std::memcpy(into.data(), bytes_.data() + taken_, n);
    taken_ += n;
    return n;
  }

  // The full length, however much has already been taken.
  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t taken_ = 0;
};

}  // namespace

std::shared_ptr<BodyReader> body_reader(Request& request) {
  if (request.reader) return request.reader;
  // Takes request.body over, so the new reader owns those bytes.
  return std::make_shared<StringReader>(std::move(request.body));
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), std::string()};
  // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c", and "/a?" gives an empty query, the
  // same as no '?'.
  return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

}  // namespace kestrova_srv::web_api::http
