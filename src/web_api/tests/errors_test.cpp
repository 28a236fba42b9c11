/*
 * Checks that every RequestError kind keeps a fixed id, display text, debug name and HTTP status,
 * and that a route failing with that kind answers with exactly that status and a JSON body of
 * error_id and message. A test-only query type carries the kind's number, so one route can produce
 * every kind in turn. The row table must follow the enum's numbering, since each row's position is
 * checked against its kind's value. A second test pins the published schema of the error body.
 */
#include "web_api/errors.hpp"

#include <gtest/gtest.h>

#include "web_api/tests/test_routes.hpp"

namespace kestrova_srv::web_api {
namespace errors_test {

using namespace testing;

// The query names the kind by its number.
struct KindQuery {
  std::size_t kind = 0;
  // Parses everything after the first '=' as the kind's number, so "kind=3" gives 3; the key's own
  // name plays no part.
  static common::Result<KindQuery, std::string> from_query(std::string_view raw) {
    return KindQuery{static_cast<std::size_t>(std::stoul(std::string(raw.substr(raw.find('=') + 1))))};
  }
  // No parameters are documented for this query, so the test route adds nothing to any operation
  // record.
  static std::vector<ordered_json> into_params(std::string_view) { return {}; }
  std::string debug() const { return "KindQuery"; }
};

asio::awaitable<Outcome<Null>> fail_as(TestState, Query<KindQuery> query) {
  // Turns the number straight into a kind, relying on kinds being numbered 0 to kRequestErrorKinds
  // - 1 in row order.
  co_return common::Err{static_cast<RequestError>(query->kind)};
}

TEST(RequestError, EveryKindAsItsReply) {
  struct Row {
    RequestError kind;
    std::string name;
    std::uint16_t status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {RequestError::Unknown, "Unknown", 500, "unknown error occurred"},
      {RequestError::InvalidArguments, "InvalidArguments", 400, "invalid arguments"},
      {RequestError::InvalidConnectionType, "InvalidConnectionType", 409, "invalid connection type"},
      {RequestError::ConnectionConfigurationFailed, "ConnectionConfigurationFailed", 500,
       "failed to configure connection"},
      {RequestError::NoConnection, "NoConnection", 409, "there is no connection"},
      {RequestError::ConnectionFailed, "ConnectionFailed", 400, "failed to open a connection"},
      {RequestError::DisconnectFailed, "DisconnectFailed", 500, "failed to disconnect"},
      {RequestError::AlreadyExists, "AlreadyExists", 400, "already exists"},
      {RequestError::InvalidAcquisitionName, "InvalidAcquisitionName", 400, "acquisition name is invalid"},
      {RequestError::NoSuchAcquisition, "NoSuchAcquisition", 400, "no acquisition with the given name"},
      {RequestError::EventIndexOutOfBounds, "EventIndexOutOfBounds", 400, "event index out of bounds"},
      {RequestError::EventAccessFailed, "EventAccessFailed", 500, "event could not be read"},
      {RequestError::WorkersNotStarted, "WorkersNotStarted", 412, "workers were not started"},
      {RequestError::TimedOut, "TimedOut", 408, "timed out while waiting for a response"},
      {RequestError::ResourcesExhausted, "ResourcesExhausted", 503,
       "the server has run out of file descriptors or memory; try again later"},
      {RequestError::InsufficientStorage, "InsufficientStorage", 507,
       "not enough free space on the output's file system"},
      {RequestError::CannotStore, "CannotStore", 409,
       "the acquisition cannot store events: its next chunk can neither be written nor read past"},
      {RequestError::StorageBusy, "StorageBusy", 503,
       "a storage writer in the acquisition has not ended yet; nothing was changed; try again later"},
  };
  // Stops the test when a kind is added without a row, because the loop below covers only the
  // rows.
  ASSERT_EQ(rows.size(), kRequestErrorKinds);

  RouteTable<TestState> routes;
  routes.add({.method = http::Method::Get, .path = "/fail", .target = kTarget, .name = "fail"}, &fail_as);
  RouteServer server(routes, TestState{});
  // The row's position serves as the enum value, the error_id and the query number at once: id 7
  // is AlreadyExists, answered 400 with {"error_id":7,"message":"already exists"}.
  for (std::size_t id = 0; id < rows.size(); ++id) {
    const auto& row = rows[id];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::size_t>(row.kind), id);
    EXPECT_EQ(error_id(row.kind), id);
    EXPECT_EQ(display(row.kind), row.text);
    EXPECT_EQ(debug_name(row.kind), row.name);
    EXPECT_EQ(status_code(row.kind), row.status);

    auto reply = server.send(http::Method::Get, "/fail?kind=" + std::to_string(id));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, row.status);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    // The body is compact JSON with error_id before message, so key order and spacing both count.
    EXPECT_EQ(reply->body, "{\"error_id\":" + std::to_string(id) + ",\"message\":\"" + row.text + "\"}");
  }
}

TEST(ErrorResponse, SchemaNamesBothFields) {
  auto named = ErrorResponse::schema();
  EXPECT_EQ(named.name, "ErrorResponse");
  // Both fields are required; error_id is a non-negative int64 and the dump keeps the keys in this
  // order.
  EXPECT_EQ(named.schema.dump(),
            R"({"type":"object","required":["error_id","message"],"properties":{)"
            R"("error_id":{"type":"integer","format":"int64","minimum":0},"message":{"type":"string"}}})");
}

}  // namespace errors_test
}  // namespace kestrova_srv::web_api
