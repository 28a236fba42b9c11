// Reads a URL query string into the fields of a record. Each field names its key
// and where the value goes; the first fault met ends decoding with its message.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrova_srv::web_api::models {

enum class IntegerFault { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type"
std::string_view integer_fault_text(IntegerFault fault);

// Decimal digits, optionally after one "+", read left to right; the first fault wins.
common::Result<std::uint64_t, IntegerFault> parse_unsigned(std::string_view text, std::uint64_t max);

class QueryDecoder {
 public:
  QueryDecoder& text(std::string_view key, std::string& out);
  QueryDecoder& text(std::string_view key, std::optional<std::string>& out);

  template <std::unsigned_integral N>
  QueryDecoder& number(std::string_view key, N& out) {
    return add(key, true, parse_into<N>(out));
  }

  template <std::unsigned_integral N>
  QueryDecoder& number(std::string_view key, std::optional<N>& out) {
    return add(key, false, parse_into<N>(out));
  }

  // An optional field that holds a record of its own. A query value is a single
  // text, which never fits a record, so any occurrence of the key is refused.
  QueryDecoder& record(std::string_view key, std::string_view record_name);

  // Keys that name no field are skipped; a key given twice, a value that does not
  // parse and, after the last pair, the first missing required field refuse.
  common::Status<std::string> decode(std::string_view raw_query);

 private:
  using Assign = std::function<common::Status<std::string>(std::string_view value)>;
  struct Field {
    std::string_view key;
    bool required;
    Assign assign;
  };

  QueryDecoder& add(std::string_view key, bool required, Assign assign);

  template <std::unsigned_integral N, class Out>
  static Assign parse_into(Out& out) {
    return [&out](std::string_view value) -> common::Status<std::string> {
      auto n = parse_unsigned(value, std::numeric_limits<N>::max());
      if (!n) return common::Err{std::string(integer_fault_text(n.error()))};
      out = static_cast<N>(*n);
      return {};
    };
  }

  std::vector<Field> fields_;
};

}  // namespace kestrova_srv::web_api::models
