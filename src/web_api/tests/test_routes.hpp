// Records shaped like the API models, a state like the server's, and a server
// that runs a RouteTable: what the frame tests need without the real models.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_text.hpp"
#include "testsupport/http_test_server.hpp"
#include "web_api/handler.hpp"

namespace kestrova_srv::web_api::testing {

using nlohmann::ordered_json;
using namespace http::testing;

inline constexpr std::string_view kTarget = "kestrova_srv::web_api::acquisition";

// The query "name=<text>": the key is required and may appear once.
struct NameQuery {
  std::string name;

  // Splits `raw` on '&' and compares the part of each pair before '=' with "name"; other keys are
  // skipped. For "a=1&name=x&b" the result is name "x"; "name=a&name=b" gives the duplicate error,
  // and an empty query gives the missing one.
  static common::Result<NameQuery, std::string> from_query(std::string_view raw) {
    std::optional<std::string> name;
    while (!raw.empty()) {
      auto pair = raw.substr(0, raw.find('&'));
      // Drops the pair and its '&'; the min keeps the last pair, which has no '&' after it, from
      // removing past the end.
      raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
      auto eq = pair.find('=');
      if (pair.substr(0, eq) != "name") continue;
      if (name) return common::Err{std::string("duplicate field `name`")};
      // A bare "name" with no '=' counts as present with an empty value, and the value is taken as
      // written, with no decoding.
      name = std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    if (!name) return common::Err{std::string("missing field `name`")};
    return NameQuery{*name};
  }
  // One parameter description for the key, required and of type string, placed at `location`.
  static std::vector<ordered_json> into_params(std::string_view location) {
    return {ordered_json{{"name", "name"},
                         {"in", location},
                         {"description", "Name of an acquisition"},
                         {"required", true},
                         {"schema", {{"type", "string"}}}}};
  }
  std::string debug() const { return "NameQuery { name: " + common::debug_quote(name) + " }"; }
};

// The body {"value": <integer>}.
struct ValueBody {
  long long value = 0;

  static common::Result<ValueBody, models::BodyRefusal> from_json(std::string_view body) {
    // Parses without exceptions: a syntax error yields a discarded value, reported as Malformed,
    // while valid JSON of the wrong shape is DoesNotFit below, so {"value": 1.5} or [1] is
    // DoesNotFit.
    auto parsed = ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded())
      return common::Err{models::BodyRefusal{models::BodyRefusal::Kind::Malformed, "expected value"}};
    if (!parsed.is_object() || !parsed.contains("value") || !parsed["value"].is_number_integer())
      return common::Err{models::BodyRefusal{models::BodyRefusal::Kind::DoesNotFit, "missing field `value`"}};
    return ValueBody{parsed["value"].get<long long>()};
  }
  static common::NamedSchema schema() { return {"ValueBody", {{"type", "object"}}}; }
  std::string debug() const { return "ValueBody { value: " + std::to_string(value) + " }"; }
};

// A body record without a debug form.
struct PlainBody {
  static common::Result<PlainBody, models::BodyRefusal> from_json(std::string_view) { return PlainBody{}; }
};

struct Greeting {
  std::string text;
  // Always writes a null member "absent" beside "text".
  ordered_json to_json() const { return {{"text", text}, {"absent", nullptr}}; }
};

struct TestState {
  std::string root;
  // Held through a shared pointer, so every copy of the state counts into one counter.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::string debug() const { return "TestState { root: " + common::debug_quote(root) + " }"; }
};

// A RouteTable's router served on a loopback port.
class RouteServer {
 public:
  // The state is moved into the table's router, whose service the test server runs; `threads` goes
  // to the test server.
  RouteServer(const RouteTable<TestState>& routes, TestState state, int threads = 2)
      : server_(routes.router(std::move(state)).into_service(), threads) {}
  tcp::endpoint endpoint() const { return server_.endpoint(); }

  http::ClientResult<http::ClientReply> send(http::Method method, std::string target, std::string body = {},
                                             std::optional<std::string> content_type = std::nullopt) {
    http::ClientRequest request{method, std::move(target), {}, std::move(body)};
    // The only header sent is Content-Type, and only when one is given; the body defaults to
    // empty.
    if (content_type) request.headers.emplace_back("Content-Type", *content_type);
    return sync_fetch(endpoint(), std::move(request));
  }

 private:
  TestServer server_;
};

}  // namespace kestrova_srv::web_api::testing
