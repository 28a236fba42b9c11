/*
 * Parses comma-separated directives into an EnvFilter whose list is kept ordered by target length,
 * longest first. enabled then lets the first directive covering a target decide. parse_max_level
 * and target_within serve both parsing and matching.
 */
#include "logging/env_filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Targets containing brackets, braces, '=' or blanks are rejected as a whole directive.
bool valid_target(std::string_view target) {
  // Span and field selectors (`target[span{field}]`) are not supported.
  return !target.empty() && target.find_first_of("[]{}= \t") == std::string_view::npos;
}

std::optional<EnvFilter::Directive> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // A bare word is tried as a level first, so "info" sets every target's level rather than
    // naming a target.
    if (auto max = parse_max_level(text)) return EnvFilter::Directive{"", *max};
    // A bare target passes every level up to Debug.
    if (valid_target(text)) return EnvFilter::Directive{std::string(text), static_cast<std::uint8_t>(Level::Debug)};
    return std::nullopt;
  }
  const std::string_view target = trim(text.substr(0, eq));
  const auto max = parse_max_level(trim(text.substr(eq + 1)));
  // Either half being malformed drops the whole directive, as when the level is unknown or the
  // target is empty.
  if (!max || !valid_target(target)) return std::nullopt;
  return EnvFilter::Directive{std::string(target), *max};
}

}  // namespace

std::optional<std::uint8_t> parse_max_level(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "off" maps to 0, a max that the header documents as passing no level.
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<std::uint8_t>(Level::Error);
  if (lower == "warn") return static_cast<std::uint8_t>(Level::Warn);
  if (lower == "info") return static_cast<std::uint8_t>(Level::Info);
  if (lower == "debug" || lower == "trace") return static_cast<std::uint8_t>(Level::Debug);
  return std::nullopt;
}

// For module "a": "a" and "a::b" pass, "ab" fails because its rest "b" does not start with "::".
bool target_within(std::string_view target, std::string_view module) {
  if (!target.starts_with(module)) return false;
  const std::string_view rest = target.substr(module.size());
  return rest.empty() || rest.starts_with("::");
}

EnvFilter EnvFilter::parse(std::string_view directives) {
  EnvFilter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view text = trim(directives.substr(0, comma));
    // With no comma left, the last piece is taken and `directives` becomes empty, which ends the
    // loop.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    // Empty pieces, as from ",," or a trailing comma, are skipped.
    if (text.empty()) continue;
    if (auto directive = parse_directive(text)) filter.add(std::move(*directive));
  }
  return filter;
}

EnvFilter EnvFilter::from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset variable parses as empty text, giving a filter that passes nothing.
  return parse(value != nullptr ? value : "");
}

void EnvFilter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  // Inserting before the first shorter target keeps the list sorted by length, longest first. The
  // empty catch-all target lands last, so it decides only when no named target covers.
  const auto pos = std::find_if(directives_.begin(), directives_.end(),
                                [&](const Directive& d) { return d.target.size() < directive.target.size(); });
  directives_.insert(pos, std::move(directive));
}

bool EnvFilter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    // The first covering directive decides even when it refuses. With "info,a::b=debug", "a::b::c"
    // at Debug passes while "x" at Debug does not.
    if (d.target.empty() || target_within(target, d.target)) return static_cast<std::uint8_t>(level) <= d.max;
  }
  return false;
}

}  // namespace logging
