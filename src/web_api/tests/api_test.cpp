// The API document: what it holds, the order it is written in, and that every
// reference in it resolves.
#include "web_api/api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "testsupport/temp_dir.hpp"
#include "web_api/models/acquisition_models.hpp"
#include "web_api/open_docs.hpp"
#include "web_api/tests/test_routes.hpp"

namespace kestrova_srv::web_api {
namespace api_test {

using namespace testing;
using http::Method;
using nlohmann::ordered_json;

// Test 500 expects operations registered under this target to be tagged "board", and those under
// the next one "config", beside "acquisition" for kTarget.
constexpr std::string_view kBoard = "kestrova_srv::web_api::board";
constexpr std::string_view kConfig = "kestrova_srv::web_api::config";

// The handlers are stubs that never run. Only their signatures matter: the create operation's
// query parameter and its requestBody referencing AcquisitionMetadata are expected to come from
// these argument types.
asio::awaitable<Outcome<Null>> with_query_and_body(TestState, Query<models::AcquisitionName>,
                                                   Json<models::AcquisitionMetadata>) {
  co_return Null{};
}
asio::awaitable<Outcome<Null>> with_query(TestState, Query<models::AcquisitionName>) { co_return Null{}; }
asio::awaitable<Outcome<Null>> show(TestState, Query<models::AcquisitionShowParams>) { co_return Null{}; }
asio::awaitable<Outcome<Null>> plain(TestState) { co_return Null{}; }

// Registered out of order on purpose: paths, methods and groups interleave.
RouteTable<TestState> table() {
  // There are eight registrations but only seven distinct path and method pairs, so the document
  // is expected to hold seven operations.
  RouteTable<TestState> routes;
  routes
      .add({.method = Method::Put,
            .path = "/board/raw",
            .target = kBoard,
            .name = "write",
            .doc = {.responses = {{200, "Done"}}}},
           &plain)
      .add({.method = Method::Post,
            .path = "/acq",
            .target = kTarget,
            .name = "create",
            .doc = {.summary = "Create a new acquisition.",
                    .description = "Create a new acquisition.\n\nIn the root directory.",
                    .responses = {{200, "Acquisition created successfully"}, {400, "Acquisition name is invalid"}}}},
           &with_query_and_body)
      .add({.method = Method::Get,
            .path = "/acq/show-all",
            .target = kTarget,
            .name = "show_all",
            .doc = {.responses = {{200, "All details", "AllAcquisitionDetails"}}}},
           &plain)
      .add({.method = Method::Get,
            .path = "/acq/show",
            .target = kTarget,
            .name = "show",
            .doc = {.responses = {{200, "Done"}}}},
           &show)
      .add({.method = Method::Delete,
            .path = "/acq",
            .target = kTarget,
            .name = "delete",
            .doc = {.responses = {{200, "Done"}}}},
           &with_query)
      .add({.method = Method::Get,
            .path = "/board/raw",
            .target = kBoard,
            .name = "read",
            .doc = {.responses = {{200, "Done"}}}},
           &plain)
      .add({.method = Method::Get,
            .path = "/server/debug-info",
            .target = kConfig,
            .name = "first",
            .doc = {.responses = {{200, "Done"}}}},
           &plain)
      // A later operation on the same path and method replaces the earlier one.
      .add({.method = Method::Get,
            .path = "/server/debug-info",
            .target = kConfig,
            .name = "debug_info",
            .doc = {.responses = {{200, "Debug information", "SystemInfo"}}}},
           &plain);
  return routes;
}

// ordered_json iterates in insertion order, so this returns the members in the order the document
// wrote them, which the order checks below depend on.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// std::string's operator< compares char values, so "B" (66) < "_" (95) < "a" (97) < "b" (98). That
// is the order test 576 expects for Zeta's properties.
bool byte_sorted(const std::vector<std::string>& names) { return std::is_sorted(names.begin(), names.end()); }

// Calls `visit` for every object inside `value`, at every depth, with its JSON pointer.
void each_object(const ordered_json& value, const std::string& at,
                 const std::function<void(const ordered_json&, const std::string&)>& visit) {
  // Only objects reach `visit`. Arrays are walked but not visited, and scalars end the recursion.
  // Array elements extend the path with their index, for example "/tags/0".
  if (value.is_object()) {
    visit(value, at);
    for (auto it = value.begin(); it != value.end(); ++it) each_object(*it, at + "/" + it.key(), visit);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) each_object(value[i], at + "/" + std::to_string(i), visit);
  }
}

TEST(ApiDocument, InformationBlockAndTopLevelMembers) {
  auto routes = table();
  auto document = api::openapi(routes.operations());
  // The top-level members must appear in exactly this order, not merely be present.
  EXPECT_EQ(keys(document), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(document["openapi"], "3.0.3");
  const auto& info = document["info"];
  EXPECT_EQ(info["title"], "kestrova_srv");
  EXPECT_EQ(info["version"], "0.2.8");
  EXPECT_EQ(info["license"].dump(), R"({"name":""})");
  EXPECT_EQ(keys(info["contact"]), (std::vector<std::string>{"name", "email"}));
  ASSERT_TRUE(info["description"].is_string());
  // The description must stay on one line.
  EXPECT_EQ(info["description"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(keys(document["components"]), std::vector<std::string>{"schemas"});
}

// Paths come out byte-sorted. Methods within a path do not follow registration order: put
// /board/raw was added before get, yet get is expected first, just as post precedes delete on
// /acq.
TEST(ApiDocument, PathsAndMethodsInOrderEachTaggedWithItsGroup) {
  auto routes = table();
  auto document = api::openapi(routes.operations());
  const auto& paths = document["paths"];
  EXPECT_EQ(keys(paths),
            (std::vector<std::string>{"/acq", "/acq/show", "/acq/show-all", "/board/raw", "/server/debug-info"}));
  EXPECT_EQ(keys(paths["/acq"]), (std::vector<std::string>{"post", "delete"}));
  EXPECT_EQ(keys(paths["/board/raw"]), (std::vector<std::string>{"get", "put"}));

  struct Expected {
    std::string path, method, id, tag;
  };
  const std::vector<Expected> expected = {
      {"/acq", "post", "create", "acquisition"},
      {"/acq", "delete", "delete", "acquisition"},
      {"/acq/show", "get", "show", "acquisition"},
      {"/acq/show-all", "get", "show_all", "acquisition"},
      {"/board/raw", "get", "read", "board"},
      {"/board/raw", "put", "write", "board"},
      {"/server/debug-info", "get", "debug_info", "config"},
  };
  // The count catches extra operations that the per-entry lookups below would miss. The earlier
  // "first" debug-info record must not survive beside "debug_info".
  std::size_t operations = 0;
  for (const auto& [path, item] : paths.items()) operations += item.size();
  EXPECT_EQ(operations, expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path + " " + e.method);
    const auto& operation = paths[e.path][e.method];
    EXPECT_EQ(operation["operationId"], e.id);
    EXPECT_EQ(operation["tags"], ordered_json::array({e.tag}));
  }

  const auto& create = paths["/acq"]["post"];
  // The operation's own members are also checked in written order, with tags first and responses
  // last.
  EXPECT_EQ(keys(create), (std::vector<std::string>{"tags", "summary", "description", "operationId", "parameters",
                                                    "requestBody", "responses"}));
  EXPECT_EQ(create["description"], "Create a new acquisition.\n\nIn the root directory.");
  EXPECT_EQ(create["parameters"][0]["in"], "query");
  EXPECT_EQ(create["requestBody"].dump(),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/AcquisitionMetadata"}}},)"
            R"("required":true})");
  EXPECT_EQ(keys(create["responses"]), (std::vector<std::string>{"200", "400"}));
  EXPECT_EQ(create["responses"]["400"].dump(), R"({"description":"Acquisition name is invalid"})");
  // A response given a model name is expected to point at that schema through application/json.
  EXPECT_EQ(paths["/server/debug-info"]["get"]["responses"]["200"]["content"]["application/json"]["schema"].dump(),
            R"({"$ref":"#/components/schemas/SystemInfo"})");
}

TEST(ApiDocument, RegistersTheModelsSchemasSoThatNoReferenceDangles) {
  auto routes = table();
  auto document = api::openapi(routes.operations());
  const auto& schemas = document["components"]["schemas"];
  // The expected order is byte order, so "system.SystemInfo" comes last: its lowercase first
  // letter sorts after every uppercase one.
  const std::vector<std::string> expected = {
      "AcquisitionDetails", "AcquisitionList",        "AcquisitionMetadata", "AllAcquisitionDetails",
      "ConnectionInfo",     "ConnectionInfoResponse", "D2xxConfiguration",   "D2xxConnectionInfo",
      "D2xxTimeouts",       "D3xxConfiguration",      "D3xxConnectionInfo",  "DataPackages",
      "DeviceList",         "DeviceListEntry",        "OutputAcquisition",   "SerialConnectionInfo",
      "SystemInfo",         "UdpConnectionInfo",      "system.SystemInfo",
  };
  EXPECT_EQ(keys(schemas), expected);
  // This pins the registry itself at 19 entries, so a schema added without updating this list
  // fails here.
  EXPECT_EQ(api::component_schemas().size(), 19u);
  EXPECT_EQ(schemas["D3xxConnectionInfo"]["required"], ordered_json::array({"serial_number", "description"}));
  EXPECT_EQ(schemas["SystemInfo"]["properties"]["system"].dump(),
            R"({"$ref":"#/components/schemas/system.SystemInfo"})");

  std::set<std::string> references, dangling;
  each_object(document, "", [&](const ordered_json& object, const std::string&) {
    auto ref = object.find("$ref");
    if (ref == object.end()) return;
    std::string target = ref->get<std::string>();
    references.insert(target);
    const std::string prefix = "#/components/schemas/";
    // rfind(prefix, 0) == 0 is a starts-with check. A reference outside components/schemas counts
    // as dangling just like one naming an absent schema.
    if (target.rfind(prefix, 0) != 0 || !schemas.contains(target.substr(prefix.size()))) dangling.insert(target);
  });
  // These confirm the walk found both kinds of reference, from an operation's properties and from
  // one schema into another. Without them, an empty set of references would pass the dangling
  // check.
  EXPECT_TRUE(references.contains("#/components/schemas/D3xxConnectionInfo"));
  EXPECT_TRUE(references.contains("#/components/schemas/system.SystemInfo"));
  EXPECT_EQ(dangling, std::set<std::string>{});
}

TEST(ApiDocument, NoNullMembersAndEveryObjectsPropertiesInByteOrder) {
  // A schema of our own with nulls and unsorted properties at several depths,
  // beside the models' schemas.
  auto schemas = api::component_schemas();
  // Zeta puts nulls at the top, inside an example and inside a property, and puts unsorted
  // properties under items, allOf and additionalProperties. Stripping and sorting must therefore
  // reach every depth and every kind of nesting.
  schemas.push_back({"Zeta", ordered_json::parse(R"({
      "type": "object", "description": null, "example": {"b": null, "a": 1},
      "properties": {
        "b": {"type": "string", "nullable": true, "default": null},
        "B": {"type": "array", "items": {"type": "object", "properties": {"y": {}, "x": {}}}},
        "a": {"allOf": [{"type": "object", "properties": {"q": {}, "p": {}}}]},
        "_": {"type": "object", "additionalProperties": {"type": "object", "properties": {"n": {}, "m": {}}}}
      }})")});
  auto routes = table();
  auto document = api::openapi(routes.operations(), schemas);

  const auto& zeta = document["components"]["schemas"]["Zeta"];
  // The uppercase "B" and "_" sort before the lowercase names, as byte_sorted's example shows.
  EXPECT_EQ(keys(zeta["properties"]), (std::vector<std::string>{"B", "_", "a", "b"}));
  EXPECT_FALSE(zeta.contains("description"));
  // Nulls are dropped even inside an example value, leaving {"a":1} from {"b":null,"a":1}.
  EXPECT_EQ(zeta["example"].dump(), R"({"a":1})");
  // Dropping the null default leaves the nullable flag and the member order untouched.
  EXPECT_EQ(zeta["properties"]["b"].dump(), R"({"type":"string","nullable":true})");

  int property_maps = 0;
  each_object(document, "", [&](const ordered_json& object, const std::string& at) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      // `at` and the key name the offending member, so a failure shows where the null survived.
      EXPECT_FALSE(it->is_null()) << at << "/" << it.key();
      if (it.key() == "properties" && it->is_object()) {
        ++property_maps;
        EXPECT_TRUE(byte_sorted(keys(*it))) << at;
      }
    }
  });
  // Zeta alone has four properties maps: the top one, plus those under items, allOf and
  // additionalProperties. A count above 20 shows the walk also checked the models' schemas.
  EXPECT_GT(property_maps, 20);
}

// The document must not depend on registration order. Every path's operations and every schema
// must come out the same whether the records arrive forward or reversed.
TEST(ApiDocument, SameOperationsGiveTheSameText) {
  auto routes = table();
  auto reversed = routes.operations();
  std::reverse(reversed.begin(), reversed.end());
  // Reversed, the replaced record now comes last and wins: drop both to compare.
  auto without_duplicate = [](std::vector<OperationRecord> records) {
    // Both debug-info records are removed from each list. Otherwise the reversed list would make
    // "first" the winner and the two texts would differ for that reason alone.
    std::erase_if(records, [](const OperationRecord& r) { return r.path == "/server/debug-info"; });
    return records;
  };
  EXPECT_EQ(api::openapi(without_duplicate(routes.operations())).dump(),
            api::openapi(without_duplicate(reversed)).dump());
}

// The validator that the npm lock file pins, run by Node on the written document.
TEST(ApiDocument, ValidOpenApiDocument) {
  auto routes = table();
  testsupport::TempDir dir;
  auto path = dir / "openapi.json";
  // dump() with no indent writes compact JSON, the same text the other tests compare.
  std::ofstream(path) << api::openapi(routes.operations()).dump();
  asio::io_context ioc;
  std::vector<std::string> argv{"node", KESTROVA_SOURCE_DIR "/scripts/validate-openapi.mjs", path.string()};
  // run_here drives the program's run on this io_context. On failure, the error it carries is
  // printed with the expectation.
  auto validated = run_here(ioc, api::run_program(std::move(argv)));
  EXPECT_TRUE(validated.ok()) << validated.error();
}

}  // namespace api_test
}  // namespace kestrova_srv::web_api
