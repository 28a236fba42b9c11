// The diagnostic form in which requests are written to the log:
// `Name { field: value, ... }`, texts quoted and escaped, absent values `None`,
// present optional values `Some(value)`, lists `[a, b]`.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_text.hpp"

namespace kestrova_srv::web_api::models {

inline std::string debug_value(std::string_view text) { return common::debug_quote(text); }

template <std::unsigned_integral N>
std::string debug_value(N number) {
  return std::to_string(static_cast<unsigned long long>(number));
}

inline std::string debug_value(bool value) { return value ? "true" : "false"; }

template <class T>
std::string debug_value(const std::optional<T>& value) {
  return value ? "Some(" + debug_value(*value) + ")" : "None";
}

template <class T>
std::string debug_value(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_value(items[i]);
  return out + "]";
}

class DebugForm {
 public:
  explicit DebugForm(std::string_view record) : text_(record) { text_ += " { "; }

  template <class T>
  DebugForm& field(std::string_view name, const T& value) {
    if (fields_++) text_ += ", ";
    text_.append(name).append(": ").append(debug_value(value));
    return *this;
  }

  std::string str() const { return text_ + " }"; }

 private:
  std::string text_;
  int fields_ = 0;
};

}  // namespace kestrova_srv::web_api::models
