/*
 * Places a JSON syntax fault by rescanning the text after the last token the parser accepted,
 * given what that token was and which container encloses it, and returns the message and byte
 * count of the first fault found. locate_syntax_fault picks the check from the context: a value, a
 * key, a colon, or a comma or closing bracket. Each check goes on into the next expected token
 * only as far as needed to find the fault. refusal turns a byte count into a line and column for
 * the message, and the number scanner and path helpers also serve the body reader.
 */
#include "web_api/models/json_fault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace kestrova_srv::web_api::models {

namespace {

using After = SyntaxContext::After;
using Container = SyntaxContext::Container;

// The messages that several checks below share.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kBadSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kHexEscapeEnd = "unexpected end of hex escape";

JsonFault malformed(std::string_view path, std::string_view message, std::size_t consumed) {
  return JsonFault{BodyRefusal::Kind::Malformed, std::string(path), std::string(message), consumed};
}

// A fault found while looking at the character at `index`, before taking it.
std::size_t looking_at(std::string_view body, std::size_t index) { return std::min(index + 1, body.size()); }

bool is_digit(std::size_t index, std::string_view body) {
  return index < body.size() && body[index] >= '0' && body[index] <= '9';
}

std::size_t skip_digits(std::string_view body, std::size_t index) {
  while (is_digit(index, body)) ++index;
  return index;
}

// A number token: its end when it is well-formed, else its fault.
struct NumberScan {
  // end is set only when fault is empty; fault_at is a byte count, like JsonFault's consumed.
  std::size_t end = 0;
  std::string_view fault;
  std::size_t fault_at = 0;
};

// Follows the JSON number grammar from body[i], which must exist: an optional minus, a single 0 or
// digits without a leading zero, an optional fraction and an optional exponent. Running out of
// text where a digit is needed gives an EOF fault at the body's length; any other wrong byte gives
// "invalid number" counting that byte, e.g. "01" at 2, "1.x" at 3, "-a" at 2.
NumberScan scan_number_token(std::string_view body, std::size_t i) {
  const std::size_t len = body.size();
  auto eof = NumberScan{0, kEofValue, len};
  if (body[i] == '-' && ++i >= len) return eof;
  if (body[i] == '0') {
    ++i;
    if (is_digit(i, body)) return {0, "invalid number", i + 1};
  } else if (is_digit(i, body)) {
    i = skip_digits(body, i);
  } else {
    return {0, "invalid number", i + 1};
  }
  if (i < len && body[i] == '.') {
    if (++i >= len) return eof;
    if (!is_digit(i, body)) return {0, "invalid number", i + 1};
    i = skip_digits(body, i);
  }
  if (i < len && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < len && (body[i] == '+' || body[i] == '-')) ++i;
    if (i >= len) return eof;
    if (!is_digit(i, body)) return {0, "invalid number", i + 1};
    i = skip_digits(body, i);
  }
  return {i, {}, 0};
}

// Four hexadecimal digits at `at`: their value, or the fault.
struct HexUnit {
  std::uint32_t value = 0;
  std::optional<JsonFault> fault;
};

HexUnit hex_unit(std::string_view body, std::size_t at, std::string_view path) {
  // Fewer than four bytes left means the string never ends.
  if (at + 4 > body.size()) return {0, malformed(path, kEofString, body.size())};
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    int digit = common::hex_digit(body[k]);
    if (digit < 0) return {0, malformed(path, "invalid escape", at + 4)};
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return {value, std::nullopt};
}

bool trailing_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool leading_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The escape \u at `j` (the backslash): the index after it, or its fault.
struct EscapeScan {
  std::size_t next = 0;
  std::optional<JsonFault> fault;
};

EscapeScan unicode_escape(std::string_view body, std::size_t j, std::string_view path) {
  const std::size_t len = body.size();
  HexUnit first = hex_unit(body, j + 2, path);
  if (first.fault) return {0, first.fault};
  std::size_t k = j + 6;
  if (trailing_surrogate(first.value)) return {0, malformed(path, kBadSurrogate, k)};
  if (!leading_surrogate(first.value)) return {k, std::nullopt};
  if (k >= len) return {0, malformed(path, kEofString, len)};
  if (body[k] != '\\') return {0, malformed(path, kHexEscapeEnd, k + 1)};
  if (k + 1 >= len) return {0, malformed(path, kEofString, len)};
  if (body[k + 1] != 'u') return {0, malformed(path, kHexEscapeEnd, k + 2)};
  HexUnit second = hex_unit(body, k + 2, path);
  if (second.fault) return {0, second.fault};
  if (!trailing_surrogate(second.value)) return {0, malformed(path, kBadSurrogate, k + 6)};
  return {k + 6, std::nullopt};
}

// The string token whose opening quote is at `start`.
std::optional<JsonFault> string_fault(std::string_view body, std::size_t start, std::string_view path) {
  const std::size_t len = body.size();
  std::size_t j = start + 1;
  // Escapes are stepped over whole, so an escaped quote does not end the string; a well-formed
  // string gives nothing.
  while (true) {
    if (j >= len) return malformed(path, kEofString, len);
    auto c = static_cast<unsigned char>(body[j]);
    if (c == '"') {
      // UTF-8 is checked over the raw bytes between the quotes only once the whole string is seen,
      // so an earlier control byte or bad escape is reported first.
      if (!common::is_utf8(body.substr(start + 1, j - start - 1)))
        return malformed(path, "invalid unicode code point", j + 1);
      return std::nullopt;
    }
    // Raw bytes below 0x20 must be escaped inside a JSON string.
    if (c < 0x20) return malformed(path, "control character (\\u0000-\\u001F) found while parsing a string", j + 1);
    if (c != '\\') {
      ++j;
      continue;
    }
    if (j + 1 >= len) return malformed(path, kEofString, len);
    char escape = body[j + 1];
    if (escape == 'u') {
      EscapeScan scan = unicode_escape(body, j, path);
      if (scan.fault) return scan.fault;
      j = scan.next;
      continue;
    }
    // Any other escape letter is refused counting the letter itself.
    if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos)
      return malformed(path, "invalid escape", j + 2);
    j += 2;
  }
}

// The word is chosen by the first byte, which the caller has checked, and the rest must match byte
// by byte, so "nul" at the end is an EOF and "tru e" fails counting the space; a full match gives
// nothing.
std::optional<JsonFault> literal_fault(std::string_view body, std::size_t start, std::string_view path) {
  std::string_view word = body[start] == 't' ? "true" : body[start] == 'f' ? "false" : "null";
  for (std::size_t k = 1; k < word.size(); ++k) {
    std::size_t j = start + k;
    if (j >= body.size()) return malformed(path, kEofValue, body.size());
    if (body[j] != word[k]) return malformed(path, "expected ident", j + 1);
  }
  return std::nullopt;
}

// The token at `i`, where a value must begin.
std::optional<JsonFault> value_fault(std::string_view body, std::size_t i, std::string_view path) {
  if (i >= body.size()) return malformed(path, kEofValue, body.size());
  char c = body[i];
  if (c == '"') return string_fault(body, i, path);
  if (c == '-' || (c >= '0' && c <= '9')) {
    NumberScan scan = scan_number_token(body, i);
    if (!scan.fault.empty()) return malformed(path, scan.fault, scan.fault_at);
    // A well-formed number is taken to have failed on its value and is reported as out of range at
    // its end.
    return malformed(path, "number out of range", scan.end);
  }
  if (c == 't' || c == 'f' || c == 'n') return literal_fault(body, i, path);
  return malformed(path, "expected value", looking_at(body, i));
}

// After a key only a colon may follow, and then a value whose path is the key's.
std::optional<JsonFault> after_key(std::string_view body, std::size_t i, const SyntaxContext& context) {
  if (i >= body.size()) return malformed(context.container_path, kEofObject, body.size());
  if (body[i] != ':') return malformed(context.container_path, "expected `:`", looking_at(body, i));
  return value_fault(body, skip_json_whitespace(body, i + 1), context.value_path);
}

// A key must begin at `i`; `after_comma` tells a closing brace there from an empty object.
std::optional<JsonFault> key_fault(std::string_view body, std::size_t i, const SyntaxContext& context,
                                   bool after_comma) {
  const std::string& path = context.container_path;
  // At the end of the text, the fault is an EOF value after a comma and an EOF object after the
  // brace.
  if (i >= body.size()) return malformed(path, after_comma ? kEofValue : kEofObject, body.size());
  if (body[i] == '"') return string_fault(body, i, path);
  if (body[i] == '}' && after_comma) return malformed(path, "trailing comma", looking_at(body, i));
  return malformed(path, "key must be a string", looking_at(body, i));
}

// After a value in an object the text must go on with a comma and then a key; the message names
// the closing brace as the other choice.
std::optional<JsonFault> after_object_value(std::string_view body, std::size_t i, const SyntaxContext& context) {
  if (i >= body.size()) return malformed(context.container_path, kEofObject, body.size());
  if (body[i] != ',') return malformed(context.container_path, "expected `,` or `}`", looking_at(body, i));
  return key_fault(body, skip_json_whitespace(body, i + 1), context, true);
}

std::optional<JsonFault> after_array_value(std::string_view body, std::size_t i, const SyntaxContext& context) {
  const std::string& path = context.container_path;
  if (i >= body.size()) return malformed(path, kEofList, body.size());
  if (body[i] != ',') return malformed(path, "expected `,` or `]`", looking_at(body, i));
  i = skip_json_whitespace(body, i + 1);
  // A bracket right after the comma is a trailing comma; an array record that already has all its
  // elements reports any further one as trailing characters, matching the body reader.
  bool closes = i < body.size() && body[i] == ']';
  if (closes) return malformed(path, "trailing comma", looking_at(body, i));
  if (context.array_full) return malformed(path, "trailing characters", looking_at(body, i));
  return value_fault(body, i, context.value_path);
}

}  // namespace

BodyRefusal JsonFault::refusal(std::string_view body) const {
  std::size_t line = 1, column = 0;
  for (char c : body.substr(0, consumed)) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // The path prefixes the message only when it is non-empty, which leaves faults of the record
  // itself bare.
  std::string text = path.empty() ? message : path + ": " + message;
  return BodyRefusal{kind, fmt::format("{} at line {} column {}", text, line, column)};
}

// Only the four JSON whitespace bytes are skipped.
std::size_t skip_json_whitespace(std::string_view body, std::size_t from) {
  while (from < body.size() && (body[from] == ' ' || body[from] == '\t' || body[from] == '\n' || body[from] == '\r'))
    ++from;
  return from;
}

// A malformed token reports its end one byte before the fault's count, so end + 1 gives back the
// fault's place, e.g. 2 for "01".
NumberToken scan_number(std::string_view body, std::size_t start) {
  NumberScan scan = scan_number_token(body, start);
  if (!scan.fault.empty()) return {scan.fault_at - 1, true};
  return {scan.end, false};
}

std::optional<JsonFault> locate_syntax_fault(std::string_view body, std::size_t from, const SyntaxContext& context) {
  std::size_t i = skip_json_whitespace(body, from);
  switch (context.after) {
    // Nothing has been accepted yet, so the whole body must begin with one value.
    case After::Nothing:
      return value_fault(body, i, context.value_path);
    case After::Key:
      return after_key(body, i, context);
    case After::OpenObject:
      return key_fault(body, i, context, false);
    case After::OpenArray:
      if (i >= body.size()) return malformed(context.container_path, kEofList, body.size());
      return value_fault(body, i, context.value_path);
    case After::Value:
      break;
  }
  switch (context.container) {
    case Container::None:
      // Outside any container a complete value has been read, so anything more is trailing.
      return malformed("", "trailing characters", looking_at(body, i));
    case Container::Object:
      return after_object_value(body, i, context);
    case Container::Array:
      return after_array_value(body, i, context);
  }
  // Gives nothing when the rescanned text shows no fault.
  return std::nullopt;
}

// Builds dotted paths, e.g. "" and "tags" give "tags", while "meta" and "id" give "meta.id".
std::string json_path_key(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

// An index in brackets, e.g. "[1]" under the empty path or "tags[2]" under "tags".
std::string json_path_index(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

}  // namespace kestrova_srv::web_api::models
