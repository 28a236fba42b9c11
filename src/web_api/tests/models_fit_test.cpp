// The frame with the API's own records: their shapes fit its concepts, and
// their decoders' refusals come out under the frame's prefixes.
#include <gtest/gtest.h>

#include "testsupport/log_capture.hpp"
#include "web_api/models/acquisition_models.hpp"
#include "web_api/models/board_models.hpp"
#include "web_api/tests/test_routes.hpp"

namespace kestrova_srv::web_api {
namespace models_fit_test {

using namespace testing;
using http::Method;

// Each assert checks at compile time that a record satisfies the concept through which the
// handlers below take or return it, so a record that stopped fitting breaks the build rather than
// a test.
static_assert(QueryRecord<models::AcquisitionName>);
static_assert(QueryRecord<models::OutputAcquisition>);
static_assert(JsonBodyRecord<models::AcquisitionMetadata> && NamedSchemaRecord<models::AcquisitionMetadata>);
static_assert(JsonBodyRecord<models::DataPackages> && ReplyRecord<models::DataPackages>);
static_assert(ReplyRecord<models::OutputAcquisition>);

// The only handler here that logs: one Info event inside the route's span, which the first test
// counts as the single event of the whole run.
asio::awaitable<Outcome<Null>> create(TestState, Query<models::AcquisitionName>, Json<models::AcquisitionMetadata>,
                                      logging::Span span) {
  logging::emit(logging::Level::Info, kTarget, span, "created");
  co_return Null{};
}

// Returns a bare record instead of an Outcome, and the table still takes it, so both return shapes
// are registered side by side.
asio::awaitable<models::OutputAcquisition> get_output(TestState) { co_return models::OutputAcquisition{}; }

// Echoes the decoded body, so the reply shows the record after a decode and re-encode round trip.
asio::awaitable<Outcome<models::DataPackages>> read(TestState, Json<models::DataPackages> payload) {
  co_return std::move(payload.value);
}

RouteTable<TestState> routes() {
  RouteTable<TestState> table;
  // Only the create route has a span, built from span_of({"payload"}), and error_event set; the
  // first test expects that span's first field to carry the debug form of the decoded query
  // record.
  table
      .add({.method = Method::Post,
            .path = "/acq",
            .target = kTarget,
            .name = "create",
            .span = span_of({"payload"}),
            .error_event = true},
           &create)
      .add({.method = Method::Get, .path = "/acq/output", .target = kTarget, .name = "get_output"}, &get_output)
      .add({.method = Method::Get, .path = "/board/raw", .target = kTarget, .name = "read"}, &read);
  return table;
}

TEST(ModelsFit, RefusalsAndRepliesOfTheApiRecords) {
  RouteServer server(routes(), TestState{"/data"});
  logging::Capture capture;
  const std::string json = "application/json";
  struct Case {
    std::string name;
    Method method;
    std::string target, body;
    std::uint16_t status;
    std::string starts_with;
  };
  // "metadata twice" is well-formed JSON, so it gets past parsing (400) and is refused while being
  // decoded into the record (422); "r%20s" arrives as the name "r s"; the GET case shows a body is
  // decoded whatever the method.
  const std::vector<Case> cases = {
      {"query without its key", Method::Post, "/acq", R"({"metadata":"a: 1"})", 400,
       "Failed to deserialize query string: missing field `name`"},
      {"body that is not JSON", Method::Post, "/acq?name=r", "{", 400, "Failed to parse the request body as JSON: "},
      {"metadata twice", Method::Post, "/acq?name=r", R"({"metadata":"a","metadata":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"created", Method::Post, "/acq?name=r%20s", R"({"metadata":"a: 1"})", 200, "null"},
      {"reply record", Method::Get, "/acq/output", "", 200, R"({"name":null})"},
      {"a GET with a JSON body", Method::Get, "/board/raw", R"({"packages":["ad01"]})", 200,
       R"({"packages":["ad01"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = server.send(c.method, c.target, c.body, json);
    // A refusal still comes back as a reply, so ok() holds for every case and only the status
    // tells them apart.
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, c.status);
    // Only the prefix is compared, since the decoder's own detail follows it in refusal messages.
    EXPECT_EQ(reply->body.substr(0, c.starts_with.size()), c.starts_with) << reply->body;
  }
  auto events = capture.events();
  // Exactly one event: the create call from the "created" case, the only request that reaches a
  // handler that logs.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].spans.size(), 1u);
  // The percent-encoded query value is decoded before the record is built, so the field shows "r
  // s".
  EXPECT_EQ(events[0].spans[0].fields[0].value, models::AcquisitionName{"r s"}.debug());
}

TEST(ModelsFit, OperationRecordTakesParametersAndBodyFromTheRecords) {
  auto table = routes();
  // operations()[0] is the create route, the first one added; its path item is looked up under the
  // "acquisition" group and keyed by the lowercase method.
  auto item = table.operations()[0].path_item("acquisition")["post"];
  EXPECT_EQ(item["parameters"].dump(), nlohmann::ordered_json(models::AcquisitionName::into_params("query")).dump());
  EXPECT_EQ(item["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/AcquisitionMetadata");
}

}  // namespace models_fit_test
}  // namespace kestrova_srv::web_api
