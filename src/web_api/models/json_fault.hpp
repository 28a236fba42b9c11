// The first fault of a JSON request body, placed the way the reader reports it:
// the path to the value at fault, the message, and how far the reader had got.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web_api/models/body_refusal.hpp"

namespace kestrova_srv::web_api::models {

struct JsonFault {
  BodyRefusal::Kind kind;
  std::string path;      // "" at the top, else e.g. "metadata", "packages[2]", "[0]"
  std::string message;   // e.g. "invalid type: integer `5`, expected a string"
  std::size_t consumed;  // bytes of the body read when the fault was found

  // `path: message at line L column C`, the column counting bytes of that line.
  BodyRefusal refusal(std::string_view body) const;
};

// Where the last well-formed token left the reader, for finding the syntax fault
// that follows it.
struct SyntaxContext {
  enum class After { Nothing, OpenObject, OpenArray, Key, Value };
  enum class Container { None, Object, Array };
  After after = After::Nothing;
  Container container = Container::None;
  std::string container_path;  // faults between the container's entries
  std::string value_path;      // faults inside the next value
  bool array_full = false;     // a record read from an array has all its elements
};

// The syntax fault after `from` (the end of the last good token), or nothing
// when the text there is well-formed after all.
std::optional<JsonFault> locate_syntax_fault(std::string_view body, std::size_t from, const SyntaxContext& context);

// The number token that starts at `start`. A zero followed by a digit is the one
// fault a token that the JSON lexer accepted can still have; `end` is then the
// index of that digit.
struct NumberToken {
  std::size_t end;
  bool leading_zero_fault;
};
NumberToken scan_number(std::string_view body, std::size_t start);

std::size_t skip_json_whitespace(std::string_view body, std::size_t from);

// A path step: `parent.key`, or `key` at the top.
std::string json_path_key(std::string_view parent, std::string_view key);
// A path step: `parent[index]`.
std::string json_path_index(std::string_view parent, std::size_t index);

}  // namespace kestrova_srv::web_api::models
