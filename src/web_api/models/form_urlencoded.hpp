// The key and value pairs of an application/x-www-form-urlencoded text, as URL
// query strings carry them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova_srv::web_api::models {

struct FormPair {
  std::string key;
  std::string value;
  bool operator==(const FormPair&) const = default;
};

// Pairs are separated by "&" (empty ones skipped), key and value by the first "="
// (none: an empty value). In both, "+" is a space, "%" with two hex digits is
// that byte and any other "%" stays as it is; the bytes are then read as UTF-8
// with each ill-formed part replaced by U+FFFD.
std::vector<FormPair> parse_form_urlencoded(std::string_view text);

}  // namespace kestrova_srv::web_api::models
