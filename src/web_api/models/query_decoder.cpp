/*
 * Decodes URL query strings into variables owned by the caller. Each builder call registers a
 * field whose Assign closure keeps a reference to its output, and the key is kept as a view, so
 * outputs and key texts must outlive the decode call. decode walks the form pairs in order, hands
 * each known key's value to its closure and checks required fields last. parse_unsigned backs
 * every numeric field.
 */
#include "web_api/models/query_decoder.hpp"

#include <algorithm>

#include "common/debug_text.hpp"
#include "web_api/models/form_urlencoded.hpp"

namespace kestrova_srv::web_api::models {

std::string_view integer_fault_text(IntegerFault fault) {
  switch (fault) {
    case IntegerFault::Empty:
      return "cannot parse integer from empty string";
    case IntegerFault::InvalidDigit:
      return "invalid digit found in string";
    case IntegerFault::TooLarge:
      return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators.
  return "invalid digit found in string";
}

common::Result<std::uint64_t, IntegerFault> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return common::Err{IntegerFault::Empty};
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return common::Err{IntegerFault::InvalidDigit};
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return common::Err{IntegerFault::InvalidDigit};
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying: with max 255 and value 25, digit 5 passes since (255
    // - 5) / 10 is 25, but digit 6 fails since 25 exceeds 24.
    if (value > (max - digit) / 10) return common::Err{IntegerFault::TooLarge};
    value = value * 10 + digit;
  }
  return value;
}

QueryDecoder& QueryDecoder::add(std::string_view key, bool required, Assign assign) {
  fields_.push_back(Field{key, required, std::move(assign)});
  return *this;
}

QueryDecoder& QueryDecoder::text(std::string_view key, std::string& out) {
  return add(key, true, [&out](std::string_view value) -> common::Status<std::string> {
    out = value;
    return {};
  });
}

QueryDecoder& QueryDecoder::text(std::string_view key, std::optional<std::string>& out) {
  return add(key, false, [&out](std::string_view value) -> common::Status<std::string> {
    out = std::string(value);
    return {};
  });
}

QueryDecoder& QueryDecoder::record(std::string_view key, std::string_view record_name) {
  return add(key, false, [record_name](std::string_view value) -> common::Status<std::string> {
    return common::Err{"invalid type: string " + common::debug_quote(value) + ", expected struct " +
                       std::string(record_name)};
  });
}

common::Status<std::string> QueryDecoder::decode(std::string_view raw_query) {
  std::vector<bool> seen(fields_.size(), false);
  for (const FormPair& pair : parse_form_urlencoded(raw_query)) {
    // Keys are matched exactly; if two fields share a key, only the first is ever found.
    auto field = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == pair.key; });
    if (field == fields_.end()) continue;
    auto index = static_cast<std::size_t>(field - fields_.begin());
    // Only known keys are counted, so an unknown key may repeat freely.
    if (seen[index]) return common::Err{"duplicate field `" + pair.key + "`"};
    seen[index] = true;
    // Earlier fields may already be written when a later one fails, so outputs are partly filled
    // on error.
    KESTROVA_TRY(field->assign(pair.value));
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) return common::Err{"missing field `" + std::string(fields_[i].key) + "`"};
  }
  return {};
}

}  // namespace kestrova_srv::web_api::models
