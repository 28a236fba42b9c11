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
  return low16_or(fetch_params_u64(params, key), fallback);
}

std::size_t fetch_params_usize(const Params& params, std::string_view key, std::size_t fallback) {
  return size_or(fetch_params_u64(params, key), fallback);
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

}  // namespace velloc::parsing::util
