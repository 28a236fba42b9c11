/*
 * Turns the pipeline benchmark's command line into BenchOptions. Each flag name is looked up in a
 * fixed table, and the table entry parses the next argument into the matching field. Numbers must
 * fill the whole argument and be finite and non-negative. Lists are comma-separated numbers,
 * --pinned accepts only 0 or 1, and --datagram takes a whole number of at least 1. Parsing stops
 * at the first unknown flag, missing value or bad value with an OptionError naming that flag.
 * --help and -h only set help and take no value.
 */
#include "bench/pipeline/bench_options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace pipeline_load {

namespace {

// The whole text as a finite number that is not negative, or nothing.
std::optional<double> number(std::string_view text) {
  // strtod needs a nul-terminated string, which a string_view slice need not be.
  const std::string owned(text);
  if (owned.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(owned.c_str(), &end);
  // Rejects trailing text such as "1x", out-of-range text such as "1e400", "inf", "nan" and
  // negatives.
  if (end != owned.c_str() + owned.size() || errno == ERANGE || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

bool store_number(std::string_view text, double& out) {
  const auto value = number(text);
  // On failure out keeps its previous value.
  if (value) out = *value;
  return value.has_value();
}

// Comma-separated numbers; the empty text is the empty list.
bool store_list(std::string_view text, std::vector<double>& out) {
  std::vector<double> list;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const auto value = number(text.substr(0, comma));
    // A trailing comma as in "1,2," fails here, and an empty field as in "1,,2" fails in number.
    // For the last field comma is npos, so substr takes the rest.
    if (!value || comma + 1 == text.size()) return false;
    list.push_back(*value);
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  // out is replaced only once the whole list has parsed.
  out = std::move(list);
  return true;
}

struct Flag {
  std::string_view name;
  bool (*store)(BenchOptions&, std::string_view);
};

constexpr Flag kFlags[] = {
    {"--seconds", [](BenchOptions& o, std::string_view v) { return store_number(v, o.seconds); }},
    {"--idle", [](BenchOptions& o, std::string_view v) { return store_number(v, o.idle_seconds); }},
    {"--sizes", [](BenchOptions& o, std::string_view v) { return store_list(v, o.sizes); }},
    {"--rates", [](BenchOptions& o, std::string_view v) { return store_list(v, o.rates); }},
    {"--large-datagram-rates",
     [](BenchOptions& o, std::string_view v) { return store_list(v, o.large_datagram_rates); }},
    {"--pinned",
     [](BenchOptions& o, std::string_view v) {
       if (v != "0" && v != "1") return false;
       o.pinned = v == "1";
       return true;
     }},
    {"--datagram",
     [](BenchOptions& o, std::string_view v) {
       const auto value = number(v);
       // Accepts 1500 but rejects 0 and 1.5.
       if (!value || *value < 1 || *value != std::floor(*value)) return false;
       o.datagram = static_cast<std::size_t>(*value);
       return true;
     }},
};

const Flag* find_flag(std::string_view name) {
  for (const Flag& flag : kFlags)
    if (flag.name == name) return &flag;
  return nullptr;
}

}  // namespace

std::string OptionError::text() const {
  switch (kind) {
    case Kind::Unknown:
      return "unknown option: " + flag;
    case Kind::MissingValue:
      return flag + " needs a value";
    case Kind::BadValue:
      return flag + ": not a valid value";
  }
  // Reached only for a kind outside the three listed.
  return flag;
}

common::Result<BenchOptions, OptionError> parse_bench_options(std::span<const char* const> args) {
  BenchOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    const Flag* flag = find_flag(name);
    if (!flag) return common::Err{OptionError{OptionError::Kind::Unknown, std::string(name)}};
    // A flag given as the last argument has no value. Otherwise the next argument is always taken
    // as its value, even "--idle", and a repeated flag overwrites the earlier value.
    if (i + 1 == args.size()) return common::Err{OptionError{OptionError::Kind::MissingValue, std::string(name)}};
    if (!flag->store(options, args[++i]))
      return common::Err{OptionError{OptionError::Kind::BadValue, std::string(name)}};
  }
  return options;
}

}  // namespace pipeline_load
