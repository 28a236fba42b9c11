/*
 * Reads small kernel text files whole and splits them into lines, blank-separated fields and "key:
 * value" pairs. trim, next_line, split_fields and keyed_value return views into their argument, so
 * the string from read_text must outlive every view taken from it. The number parsers accept only
 * an unsigned decimal run that fills the whole field.
 */
#include "system/proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kestrova_srv::system {

namespace {

// Far above any information file; guards against a path that names a device or an endless file.
constexpr std::size_t kMaxFileBytes = 16 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  bool failed = false;
  // 16 << 20 is 16 MiB; reading stops once the text reaches it, so the text may exceed it by less
  // than one buffer and is then returned cut short rather than as a failure.
  while (text.size() < kMaxFileBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error makes the whole file absent, even
    // if some bytes had already arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  // All-blank input gives an empty view instead of one pointing into `text`.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string_view next_line(std::string_view& text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without a line break, the rest is the line and `text` becomes empty, so loops testing
  // text.empty() end; "a\n" yields "a" and then stops, with no empty last line.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Runs of blanks give no empty fields: "  a \t b " gives "a" and "b".
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<std::uint64_t> to_u64(std::string_view digits) {
  // The first-character test rejects signs and leading blanks; from_chars then turns overflow and
  // trailing non-digits into nothing.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> to_real(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  double value = 0;
  // Fixed format refuses exponents, so "1e3" stops at "e" and fails the full-length check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = next_line(text);
    auto colon = line.find(':');
    // Keys are compared after trimming, so "VmRSS :" matches "VmRSS"; the first matching line
    // wins.
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != key) continue;
    return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> keyed_u64(std::string_view text, std::string_view key) {
  auto value = keyed_value(text, key);
  if (!value) return std::nullopt;
  auto fields = split_fields(*value);
  if (fields.empty()) return std::nullopt;
  // Only the first field is parsed, so a unit after it is ignored and the caller scales the number
  // itself.
  return to_u64(fields.front());
}

}  // namespace kestrova_srv::system
