#include "velloc/parsing/params_lookup.hpp"

#include <yaml-cpp/yaml.h>

#include <exception>

#include "velloc/acquisition/yaml_value.hpp"

namespace velloc::parsing::util {

namespace {

// Keys and integers read as the metadata record reads them: a plain scalar in
// integer form is a number; quoted or otherwise tagged scalars are not, even
// when they spell one.
std::optional<std::uint64_t> lookup_u64(const YAML::Node& others, std::string_view key) {
  if (!others.IsMap()) return std::nullopt;
  for (const auto& entry : others) {
    if (acquisition::yaml_value::is_text(entry.first, key)) return acquisition::yaml_value::as_unsigned(entry.second);
  }
  return std::nullopt;
}

std::uint16_t u16_or(std::optional<std::uint64_t> value, std::uint16_t fallback) {
  return value ? static_cast<std::uint16_t>(*value & 0xFFFF) : fallback;
}

std::size_t usize_or(std::optional<std::uint64_t> value, std::size_t fallback) {
  return value ? static_cast<std::size_t>(*value) : fallback;
}

}  // namespace

std::optional<std::uint64_t> fetch_params_u64(const Params& params, std::string_view key) {
  // yaml-cpp reports malformed nodes by throwing; a setting it cannot read is
  // simply absent here.
  try {
    return lookup_u64(params.others(), key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint16_t fetch_params_u16(const Params& params, std::string_view key, std::uint16_t fallback) {
  return u16_or(fetch_params_u64(params, key), fallback);
}

std::size_t fetch_params_usize(const Params& params, std::string_view key, std::size_t fallback) {
  return usize_or(fetch_params_u64(params, key), fallback);
}

Settings::Settings(const Params& params) : params_(params) {
  // A walk that throws part way leaves `whole_` false: keys beyond the entries
  // kept then take the slow way, which answers as it always did.
  try {
    const YAML::Node& others = params.others();
    if (!others.IsMap()) {
      whole_ = true;
      return;
    }
    for (const auto& entry : others) {
      // Only a key that is text can equal a key looked up.
      if (!acquisition::yaml_value::is_text(entry.first, entry.first.Scalar())) continue;
      if (kept_ == kKept) return;
      entries_[kept_++] = Entry{entry.first.Scalar(), acquisition::yaml_value::as_unsigned(entry.second)};
    }
    whole_ = true;
  } catch (const std::exception&) {
  }
}

std::optional<std::uint64_t> Settings::u64(std::string_view key) const {
  // The first entry under the key decides, as in the walk of fetch_params_u64.
  for (std::size_t i = 0; i < kept_; ++i) {
    if (entries_[i].key == key) return entries_[i].value;
  }
  if (whole_) return std::nullopt;
  return fetch_params_u64(params_, key);
}

std::uint16_t Settings::u16(std::string_view key, std::uint16_t fallback) const { return u16_or(u64(key), fallback); }

std::size_t Settings::usize(std::string_view key, std::size_t fallback) const { return usize_or(u64(key), fallback); }

}  // namespace velloc::parsing::util
