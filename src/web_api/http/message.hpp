// What handler code sees of HTTP: a request with its body read whole, and the
// reply it answers with. No networking types here, so that route files stay
// cheap to compile; the sessions translate to and from the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_srv::web_api::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET", "PUT", ...; "OTHER" for methods the router never serves.
std::string_view method_name(Method method);

using Header = std::pair<std::string, std::string>;

struct Request {
  Method method = Method::Get;
  std::string path;   // the target before '?', as sent (not percent-decoded)
  std::string query;  // the target after '?', undecoded; empty when there is none
  std::optional<std::string> content_type;
  std::string body;
};

struct Reply {
  std::uint16_t status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<Header> headers;  // further headers (Allow, Location, ...)

  // The value of a further header, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Splits a request target into its path and its query.
std::pair<std::string, std::string> split_target(std::string_view target);

}  // namespace kestrova_srv::web_api::http
