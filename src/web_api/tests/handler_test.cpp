/*
 * Drives the frame that RouteTable wraps around each handler, through a RouteServer built from a
 * fixed table of test routes, and compares the replies and the captured log events. The cases
 * cover inputs refused before the handler, accepted JSON media types, the handler's span and its
 * fields, error replies and their ERROR events, thrown exceptions, floods of failures and lines
 * that must be written or counted, the forms a reply can take, and the OpenAPI records the table
 * collects. The call counter in TestState shows whether a handler ran at all.
 */
#include "web_api/handler.hpp"

#include <gtest/gtest.h>

#include "testsupport/log_capture.hpp"
#include "web_api/tests/test_routes.hpp"

namespace kestrova_srv::web_api {
namespace handler_test {

using namespace testing;
using http::Method;

// One handler serves logged errors, thrown faults and the route's line limit, depending on the
// name and the value it is given.
asio::awaitable<Outcome<Null>> create(TestState state, Query<NameQuery> query, Json<ValueBody> payload,
                                      logging::Span span) {
  ++*state.calls;
  // Emitted before either failure, so every request that reaches the handler writes or counts one
  // "creating" line.
  logging::emit(logging::Level::Info, kTarget, span, "creating");
  if (query->name == "taken") co_return common::Err{RequestError::AlreadyExists};
  if (payload->value < 0) throw std::runtime_error("negative");
  co_return Null{};
}

// Registered without error_event, so its NoSuchAcquisition failure reaches the client but leaves
// no log line.
asio::awaitable<Outcome<Null>> quiet(TestState state, Query<NameQuery> query) {
  ++*state.calls;
  if (query->name == "missing") co_return common::Err{RequestError::NoSuchAcquisition};
  co_return Null{};
}

// A lone "\xe9" byte is not valid UTF-8; the reply test expects it sent as the replacement
// character EF BF BD.
asio::awaitable<Greeting> greet(TestState) { co_return Greeting{"caf\xe9!"}; }
// Built with an explicit length of 3, so the NUL byte is kept and not taken as the end of the
// string.
asio::awaitable<Outcome<RawBytes>> raw(TestState) { co_return RawBytes{std::string("\0\x01\xff", 3)}; }
asio::awaitable<Outcome<RawBytes>> store(TestState, Query<NameQuery> query, RawBody body) {
  // Echoes the name and the body joined by ':', so name n and body "{\0x" give "n:{\0x", showing
  // the body arrives exactly as sent.
  co_return RawBytes{query->name + ":" + std::string(body.bytes())};
}
// An Empty reply carries neither a body nor a Content-Type header.
asio::awaitable<Empty> stop(TestState) { co_return Empty{}; }
// A reply built by the handler itself, expected back unchanged with its own content type.
asio::awaitable<http::Reply> page(TestState) {
  http::Reply reply;
  reply.content_type = "text/html; charset=utf-8";
  reply.body = "<p>";
  co_return reply;
}
// Used only by the test that registers it with span fields; PlainBody has no debug form.
asio::awaitable<Outcome<Null>> plain(TestState, Json<PlainBody>) { co_return Null{}; }

// Only the 400 entry names a schema, so only it gets a content block in the documented responses.
const std::vector<ResponseDoc> kResponses = {{200, "Created", ""}, {400, "Refused", "ErrorResponse"}};

RouteTable<TestState> routes() {
  RouteTable<TestState> table;
  // The create route puts "state" and "payload" in its span, and the span test expects the payload
  // field to show the query record; error_event makes its failures write ERROR events. The store
  // route is documented under /documented/store while requests go to /store.
  table
      .add({.method = Method::Post,
            .path = "/acq",
            .target = kTarget,
            .name = "create",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = {.summary = "Create an acquisition", .description = "One.\n\nTwo.", .responses = kResponses}},
           &create)
      .add({.method = Method::Delete, .path = "/acq", .target = kTarget, .name = "quiet"}, &quiet)
      .add({.method = Method::Get, .path = "/greet", .target = kTarget, .name = "greet"}, &greet)
      .add({.method = Method::Get, .path = "/raw", .target = kTarget, .name = "raw"}, &raw)
      .add({.method = Method::Put,
            .path = "/store",
            .target = kTarget,
            .name = "store",
            .doc = {.path = "/documented/store",
                    .request_body = ordered_json{{"content", {{"application/octet-stream", ordered_json::object()}}}}}},
           &store)
      .add({.method = Method::Put, .path = "/stop", .target = kTarget, .name = "stop"}, &stop)
      .add({.method = Method::Get, .path = "/page", .target = kTarget, .name = "page"}, &page);
  return table;
}

// Each test gets its own server, call counter and log capture.
class HandlerFrameTest : public ::testing::Test {
 protected:
  // The root "/data" is what the span's state field shows; calls is reached through a pointer, so
  // this copy sees the calls made through the server's copy.
  TestState state{"/data"};
  RouteServer server{routes(), state};
  logging::Capture capture;
};

// Refused inputs never reach the handler and leave no log line. The query is
// taken before the body, so a bad query wins over a bad body.
TEST_F(HandlerFrameTest, RefusalsBeforeTheHandler) {
  struct Case {
    std::string name, target, body;
    std::optional<std::string> type;
    std::uint16_t status;
    std::string text;
  };
  const std::string json = "application/json";
  // The order of checks is query, then content type, then JSON parsing, then shape, answered 400,
  // 415, 400 and 422; the case with both a bad query and a bad body gets the query's message.
  const std::vector<Case> cases = {
      {"no query", "/acq", R"({"value":1})", json, 400, "Failed to deserialize query string: missing field `name`"},
      {"key twice", "/acq?name=a&name=b", R"({"value":1})", json, 400,
       "Failed to deserialize query string: duplicate field `name`"},
      {"bad query and bad body", "/acq?nam=a", "{", "text/plain", 400,
       "Failed to deserialize query string: missing field `name`"},
      {"text body", "/acq?name=a", R"({"value":1})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", "/acq?name=a", R"({"value":1})", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"json-like subtype", "/acq?name=a", R"({"value":1})", "application/json-seq", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "/acq?name=a", "{", json, 400, "Failed to parse the request body as JSON: expected value"},
      {"empty body", "/acq?name=a", "", json, 400, "Failed to parse the request body as JSON: expected value"},
      {"wrong shape", "/acq?name=a", R"({"other":1})", json, 422,
       "Failed to deserialize the JSON body into the target type: missing field `value`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing type sends the request with no Content-Type header, which is refused like a wrong
    // one.
    auto reply = server.send(Method::Post, c.target, c.body, c.type);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    // Refusals are plain text, not the JSON error body that handler errors get.
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, c.text);
  }
  // No handler ran and nothing was logged for any refusal.
  EXPECT_EQ(*state.calls, 0);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(HandlerFrameTest, JsonMediaTypesAccepted) {
  // Parameters, upper case and a +json suffix are all accepted, while application/json-seq above
  // is not.
  for (std::string type :
       {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON", "application/merge-patch+json"}) {
    auto reply = server.send(Method::Post, "/acq?name=a", R"({"value":1})", type);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 200) << type;
  }
  // All four types reached the handler.
  EXPECT_EQ(*state.calls, 4);
}

// The handler runs inside its INFO span, whose fields show the state and the
// record in their debug forms; a success logs no ERROR event.
TEST_F(HandlerFrameTest, SuccessRunsInsideTheOperationSpan) {
  // The span is expected to show the name as sent, %22 included.
  auto reply = server.send(Method::Post, "/acq?name=a%22b", R"({"value":1})", "application/json");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  // A Null result is sent as the JSON literal null.
  EXPECT_EQ(reply->body, "null");

  auto events = capture.events();
  // Only the handler's own line is logged; a success adds no event of the frame's.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "creating");
  ASSERT_EQ(events[0].spans.size(), 1u);
  const auto& span = events[0].spans[0];
  EXPECT_EQ(span.target, kTarget);
  EXPECT_EQ(span.name, "create");
  // The fields follow the order given to span_of.
  ASSERT_EQ(span.fields.size(), 2u);
  EXPECT_EQ(span.fields[0].name, "state");
  EXPECT_EQ(span.fields[0].value, R"(TestState { root: "/data" })");
  EXPECT_EQ(span.fields[1].name, "payload");
  EXPECT_EQ(span.fields[1].value, R"(NameQuery { name: "a%22b" })");
  EXPECT_TRUE(capture.errors().empty());
}

TEST_F(HandlerFrameTest, ErrorsAreAnsweredAndLoggedAsTheRouteSays) {
  auto logged = server.send(Method::Post, "/acq?name=taken", R"({"value":1})", "application/json");
  ASSERT_TRUE(logged.ok());
  EXPECT_EQ(logged->status, 400);
  EXPECT_EQ(logged->header("Content-Type"), "application/json");
  // 7 is AlreadyExists's position among the kinds.
  EXPECT_EQ(logged->body, R"({"error_id":7,"message":"already exists"})");
  auto events = capture.events();
  // events[0] is the "creating" line; the ERROR event after it has an empty message and names the
  // error in its field.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, logging::Level::Error);
  EXPECT_EQ(events[1].target, kTarget);
  EXPECT_EQ(events[1].message, "");
  EXPECT_EQ(events[1].field("error"), "already exists");
  EXPECT_TRUE(events[1].in_span("create"));

  capture.clear();
  // The quiet route answers the error but, with no error_event and no line of its own, logs
  // nothing.
  auto silent = server.send(Method::Delete, "/acq?name=missing");
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->status, 400);
  EXPECT_EQ(silent->body, R"({"error_id":9,"message":"no acquisition with the given name"})");
  EXPECT_TRUE(capture.events().empty());
}

// A handler that throws is a fault of ours: the client gets Unknown and the
// log gets its ERROR event whatever the route declares.
TEST_F(HandlerFrameTest, HandlerThatThrowsAnswersUnknown) {
  // A negative value makes create throw after it has logged "creating".
  auto reply = server.send(Method::Post, "/acq?name=a", R"({"value":-1})", "application/json");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"error_id":0,"message":"unknown error occurred"})");
  // errors() holds only the ERROR event, not the earlier INFO line.
  EXPECT_EQ(capture.errors(), std::vector<std::string>{"unknown error occurred"});
}

constexpr int kFloodRequests = 300;

// Sends kFloodRequests creations of `name` to a server that goes (with its
// routes) at the end; how many whole seconds it took.
std::chrono::seconds flood(const std::string& name, int status) {
  const auto started = std::chrono::steady_clock::now();
  {
    RouteServer server{routes(), TestState{"/data"}};
    for (int i = 0; i < kFloodRequests; ++i) {
      auto reply = server.send(Method::Post, "/acq?name=" + name, R"({"value":1})", "application/json");
      EXPECT_TRUE(reply.ok()) << reply.error().message();
      if (reply.ok()) {
        EXPECT_EQ(reply->status, status);
      }
    }
  }
  // duration_cast truncates, so a flood of 1.9 s reports 1; the bounds below add one second for
  // that.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
}

// A client that makes one route fail as fast as it can: a few ERROR events a
// second, inside the operation's span, and every other failure counted in a
// line, at the latest when the route goes.
TEST(HandlerFailures, AFloodOfFailuresIsWrittenOrCounted) {
  logging::Capture capture;
  // Every request uses the taken name, so all 300 fail with 400.
  const auto seconds = flood("taken", 400);
  std::uint64_t written = 0;
  std::uint64_t left_out = 0;
  for (const auto& e : capture.events()) {
    if (e.level != logging::Level::Error) continue;
    EXPECT_EQ(e.field("error"), "already exists");
    if (e.message.empty()) {
      EXPECT_TRUE(e.in_span("create"));
      ++written;
    } else {
      left_out += std::stoull(e.field("requests_left_out").value_or("0"));
    }
  }
  EXPECT_EQ(written + left_out, std::uint64_t{kFloodRequests});
  // At most kFailureEvents events per second window; a flood of 0.4 s gives 0 seconds and allows
  // kFailureEvents.
  EXPECT_LE(written, kFailureEvents * (seconds.count() + 1));
}

// What a handler logs besides its ERROR event goes through the route's limit
// of lines: a few a second, the rest counted in a line of the same level.
TEST(HandlerFailures, AFloodOfOtherLinesIsWrittenOrCounted) {
  logging::Capture capture;
  // The name "a" succeeds, so the only lines are "creating" and the counts of those left out, all
  // at INFO.
  const auto seconds = flood("a", 200);
  std::uint64_t written = 0;
  std::uint64_t left_out = 0;
  for (const auto& e : capture.events()) {
    ASSERT_EQ(e.level, logging::Level::Info);
    if (e.message == "creating") {
      EXPECT_TRUE(e.in_span("create"));
      ++written;
      continue;
    }
    EXPECT_EQ(e.message, logging::kLinesLeftOut);
    EXPECT_EQ(e.field("operation"), "create");
    // The count line names the first message it left out, quoted.
    EXPECT_EQ(e.field("first"), "\"creating\"");
    left_out += std::stoull(e.field("lines_left_out").value_or("0"));
  }
  EXPECT_EQ(written + left_out, std::uint64_t{kFloodRequests});
  EXPECT_LE(written, logging::kRequestLines * (seconds.count() + 1));
}

// A span field shows no more than the first kSpanFieldLimit bytes of what the
// client sent, and how long it was.
TEST_F(HandlerFrameTest, LongSpanFieldsAreShortened) {
  // Three times the limit makes the debug form longer than the limit; the whole form is 3 × limit
  // + 22 bytes, of which only the first limit bytes are kept, followed by " ... (limit of total
  // bytes)".
  const std::string name(3 * frame::kSpanFieldLimit, 'n');
  auto reply = server.send(Method::Post, "/acq?name=" + name, R"({"value":1})", "application/json");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 200);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].spans.size(), 1u);
  // fields[1] is the payload field; fields[0] is the state.
  const std::string& payload = events[0].spans[0].fields[1].value;
  const std::string whole = "NameQuery { name: \"" + name + "\" }";
  EXPECT_EQ(payload, whole.substr(0, frame::kSpanFieldLimit) + " ... (" + std::to_string(frame::kSpanFieldLimit) +
                         " of " + std::to_string(whole.size()) + " bytes)");
}

TEST_F(HandlerFrameTest, ReplyForms) {
  struct Case {
    std::string name;
    Method method;
    std::string target, body;
    std::optional<std::string> type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"record as compact JSON, bad UTF-8 replaced", Method::Get, "/greet", "", "application/json",
       "{\"text\":\"caf\xEF\xBF\xBD!\",\"absent\":null}"},
      {"raw bytes", Method::Get, "/raw", "", "application/octet-stream", std::string("\0\x01\xff", 3)},
      {"raw body taken as sent, any content type", Method::Put, "/store?name=n", std::string("{\0x", 3),
       "application/octet-stream", std::string("n:{\0x", 5)},
      {"empty", Method::Put, "/stop", "", std::nullopt, ""},
      {"a reply of the handler's own", Method::Get, "/page", "", "text/html; charset=utf-8", "<p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request declares text/plain, which the raw-body route accepts as it is, and which the
    // other routes, having no JSON body, ignore.
    http::ClientRequest request{c.method, c.target, {{"Content-Type", "text/plain"}}, c.body};
    auto reply = sync_fetch(server.endpoint(), request);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.expected);
    // Without an expected type, the reply must have no Content-Type header at all.
    if (c.type) {
      EXPECT_EQ(reply->header("Content-Type"), *c.type);
    } else {
      EXPECT_FALSE(reply->header("Content-Type").has_value());
    }
  }
}

TEST(HandlerOperations, RecordsCollectDocumentationInRegistrationOrder) {
  auto table = routes();
  const auto& records = table.operations();
  // Records follow registration order, one for each of the seven routes.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].path, "/acq");
  EXPECT_EQ(records[1].operation_id, "quiet");

  ordered_json expected = ordered_json::parse(R"({"post":{
    "tags":["acquisition"],
    "summary":"Create an acquisition",
    "description":"One.\n\nTwo.",
    "operationId":"create",
    "parameters":[{"name":"name","in":"query","description":"Name of an acquisition","required":true,
                   "schema":{"type":"string"}}],
    "requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/ValueBody"}}},
                   "required":true},
    "responses":{"200":{"description":"Created"},
                 "400":{"description":"Refused",
                        "content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}}}}}
  }})");
  // ordered_json keeps key order, so comparing dumps also checks the order of tags, summary,
  // description, operationId, parameters, requestBody and responses; the tag comes from the
  // argument to path_item.
  EXPECT_EQ(records[0].path_item("acquisition").dump(), expected.dump());

  // A documented path of its own and a request body the inputs do not imply.
  const auto& store_record = records[4];
  // The record carries the documented path, not the path requests use.
  EXPECT_EQ(store_record.path, "/documented/store");
  auto item = store_record.path_item("board");
  EXPECT_EQ(item["put"]["tags"], ordered_json::array({"board"}));
  EXPECT_TRUE(item["put"]["requestBody"]["content"].contains("application/octet-stream"));
  // The single parameter comes from the name query.
  EXPECT_EQ(item["put"]["parameters"].size(), 1u);
  // greet takes no inputs, so its operation has no parameters key at all.
  EXPECT_FALSE(records[2].path_item("x")["get"].contains("parameters"));
}

TEST(HandlerOperations, SpanFieldNeedsARecordWithADebugForm) {
  RouteTable<TestState> table;
  RouteSpec spec{
      .method = Method::Put, .path = "/p", .target = kTarget, .name = "plain", .span = span_of({"state", "payload"})};
  // A payload span field needs a record with a debug form, and PlainBody has none, so registration
  // throws; with only the state field the same handler is accepted.
  EXPECT_THROW(table.add(spec, &plain), std::logic_error);
  spec.span = span_of({"state"});
  EXPECT_NO_THROW(table.add(spec, &plain));
}

}  // namespace handler_test
}  // namespace kestrova_srv::web_api
