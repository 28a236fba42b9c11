// A level filter in the usual directive form: comma-separated directives, each
// `target=level`, a bare `level` (every target) or a bare `target` (every
// level). A directive's target covers itself and the module paths below it
// (`a` covers `a` and `a::b`, not `ab`); the most specific directive decides.
// Targets nothing covers are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace logging {

class EnvFilter {
 public:
  struct Directive {
    std::string target;    // empty: every target
    std::uint8_t max = 0;  // most verbose Level that passes; 0: none ("off")
  };

  EnvFilter() = default;  // passes nothing

  // Malformed directives are skipped: a typo must not silence the rest.
  static EnvFilter parse(std::string_view directives);
  static EnvFilter from_env(const char* variable);

  bool enabled(Level level, std::string_view target) const;
  // Most specific first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void add(Directive directive);

  std::vector<Directive> directives_;
};

// "error", "warn", "info", "debug", "trace" (as verbose as it gets here) or
// "off", in any case.
std::optional<std::uint8_t> parse_max_level(std::string_view word);

// Whether `target` is `module` or a path below it.
bool target_within(std::string_view target, std::string_view module);

}  // namespace logging
