/*
 * Reads the distribution's name and version from an os-release file. read_os_release takes the
 * first of two files that can be read, and parse_os_release walks it line by line. unquote strips
 * one layer of shell quoting, and each value is then made valid UTF-8. Only NAME and VERSION_ID
 * are kept, and a key that appears twice keeps its last value.
 */
#include "system/os_release.hpp"

#include "common/utf8.hpp"
#include "system/proc_files.hpp"

namespace kestrova_srv::system {

namespace {

// Double quotes take backslash escapes of the four characters the shell treats specially.
std::string unquote(std::string_view value) {
  // Single quotes take no escapes, so the inner text is returned as it stands; a value of one
  // quote character is shorter than 2 and passes through unchanged.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash before any other character, or at the very end, stays literal: "a\$b" becomes
    // a$b, while "a\nb" keeps its backslash.
    bool escape = value[i] == '\\' && i + 1 < value.size() &&
                  std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos;
    if (escape) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  while (!text.empty()) {
    std::string_view line = trim(next_line(text));
    auto equals = line.find('=');
    // Lines without "=" and comment lines are skipped; a line starting with "=" has an empty key
    // and matches neither wanted key.
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string value = common::lossy_utf8(unquote(line.substr(equals + 1)));
    if (key == "NAME") release.name = std::move(value);
    if (key == "VERSION_ID") release.version = std::move(value);
  }
  return release;
}

OsRelease read_os_release(const SystemPaths& paths) {
  auto text = read_text(paths.etc / "os-release");
  // A first file that opens but fails while being read also falls back to the second.
  if (!text) text = read_text(paths.usr_lib / "os-release");
  if (!text) return {};
  return parse_os_release(*text);
}

}  // namespace kestrova_srv::system
