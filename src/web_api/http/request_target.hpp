// What a request's head says of where it goes: its target, in origin form
// ("/acq/list?x") or absolute form ("http://host/acq/list?x", which a server
// must take as well as a proxy), and its Host field. Private to this folder.
#pragma once

#include <optional>
#include <string_view>

#include "web_api/http/wire.hpp"

namespace kestrova_srv::web_api::http::detail {

// The path and query a request is routed by.
struct Target {
  std::string_view path;   // "/" for an absolute target that names none
  std::string_view query;  // after the first '?'; empty when there is none
};

// An http or https target in absolute form by its path and query: its
// authority gives way to nothing here, the router serves one site. None for
// one that names no host, or a user. Any other target as it stands.
std::optional<Target> request_target(std::string_view target);

// Whether the head names its host as its version must: HTTP/1.1 exactly once,
// HTTP/1.0 (which knew no Host) at most once, each time as a host with an
// optional port. An absolute target still needs the field, though its own
// authority is the one that counts.
bool host_fields_valid(const WireRequest& head);

}  // namespace kestrova_srv::web_api::http::detail
