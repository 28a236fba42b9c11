/*
 * Turns a request target into the path and query the router uses, and checks the Host field. An
 * origin-form target, or one whose text before the first colon is not http or https, goes to split
 * as it stands. An absolute http or https target needs "//" and an authority that host_and_port
 * accepts, and its path and query are what follows. host_and_port and host_text check host
 * characters, bracketed addresses and digit-only ports.
 */
#include "web_api/http/request_target.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace kestrova_srv::web_api::http::detail {

namespace {

namespace wire = boost::beast::http;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Percent-encoded octets, unreserved characters and sub-delimiters, and
// colons where `colons` (inside brackets).
bool host_text(std::string_view text, bool colons) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A '%' needs two hex digits after it: in "a%4", i + 2 equals the size 3, so it fails rather
      // than read past the end.
      if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
      i += 2;
    } else if (!unreserved(c) && !sub_delim(c) && !(colons && c == ':')) {
      return false;
    }
  }
  return true;
}

bool port_text(std::string_view text) {
  for (const char c : text)
    if (!digit(c)) return false;
  return true;
}

// host [":" port], where host is an address in brackets or a name (which may
// be empty); never a user.
bool host_and_port(std::string_view value, bool host_needed) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    // A closing bracket with something inside is required: "[]" gives close == 1 and fails.
    if (close == std::string_view::npos || close == 1) return false;
    if (!host_text(value.substr(1, close - 1), true)) return false;
    host = value.substr(0, close + 1);
    const std::string_view rest = value.substr(close + 1);
    // Only ":" and a port may follow the bracket: "[::1]:8080" leaves port "8080", and "[::1]" an
    // empty port.
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // This splits at the first colon, so "a:1:2" gives port "1:2", which port_text rejects.
    const auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!host_text(host, false)) return false;
  }
  if (host_needed && host.empty()) return false;
  // An empty port, as in "host:", passes.
  return port_text(port);
}

Target split(std::string_view path_and_query) {
  const auto mark = path_and_query.find('?');
  if (mark == std::string_view::npos) return {path_and_query, {}};
  return {path_and_query.substr(0, mark), path_and_query.substr(mark + 1)};
}

// The part of `target` after "http://" or "https://", whatever the scheme's case.
std::optional<std::string_view> after_http_scheme(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https")) return std::nullopt;
  return target.substr(colon + 1);
}

}  // namespace

std::optional<Target> request_target(std::string_view target) {
  if (target.starts_with('/')) return split(target);
  const auto rest = after_http_scheme(target);
  if (!rest) return split(target);
  if (!rest->starts_with("//")) return std::nullopt;
  const std::string_view authority_on = rest->substr(2);
  const auto end = authority_on.find_first_of("/?");
  const std::string_view authority = authority_on.substr(0, end);
  if (!host_and_port(authority, true)) return std::nullopt;
  if (end == std::string_view::npos) return Target{"/", {}};
  Target routed = split(authority_on.substr(end));
  if (routed.path.empty()) routed.path = "/";
  return routed;
}

bool host_fields_valid(const WireRequest& head) {
  const auto [first, last] = head.equal_range(wire::field::host);
  // No Host field passes only when the version is below 11, that is for HTTP/1.0.
  if (first == last) return head.version() < 11;
  if (std::next(first) != last) return false;
  // With host_needed false, an empty Host value passes.
  return host_and_port(first->value(), false);
}

}  // namespace kestrova_srv::web_api::http::detail
