/*
 * Tests the Router: exact and prefix routes keyed by path and method, merging two routers, HEAD
 * answered by the GET handler, 405 with an Allow list and 404 for unrouted paths. Routes are
 * served through a test server with 1 and 4 threads, and one case calls the router directly on an
 * io_context. Each handler answers with its own name and the path it received, so the reply body
 * shows which route matched.
 */
#include "web_api/router.hpp"

#include <gtest/gtest.h>

#include "testsupport/http_test_server.hpp"
#include "web_api/http/reply.hpp"

namespace kestrova_srv::web_api {
namespace router_test {

using namespace http::testing;
using http::Method;

// A handler that names itself and the path it was asked for.
Handler says(std::string who) {
  // who is captured by value, so the handler keeps its own copy; the reply is "who path", and the
  // path has no query in it.
  return [who](http::Request request) -> asio::awaitable<http::Reply> {
    co_return http::plain_text_reply(200, who + " " + request.path);
  };
}

Router docs() {
  Router router;
  router.route(Method::Get, "/api", [](http::Request) -> asio::awaitable<http::Reply> {
    auto reply = http::empty_reply(303);
    reply.headers.emplace_back("Location", "/api/");
    co_return reply;
  });
  // The two prefixes overlap, and the cases show that the longer one wins for paths under
  // /api/special/.
  router.route_prefix(Method::Get, "/api/", says("page"));
  router.route_prefix(Method::Get, "/api/special/", says("special"));
  router.route(Method::Get, "/openapi.json", says("document"));
  return router;
}

Router api() {
  Router router;
  router.route(Method::Post, "/acq", says("create"))
      .route(Method::Delete, "/acq", says("delete"))
      .route(Method::Get, "/acq/show-all", says("show_all"))
      .route(Method::Get, "/board/raw", says("read"))
      .route(Method::Put, "/board/raw", says("write"));
  // The merge brings in the documentation routes, both exact and prefix, next to this router's own
  // routes.
  router.merge(docs());
  return router;
}

class RouterTest : public ::testing::TestWithParam<int> {};

TEST_P(RouterTest, ServesByPathAndMethod) {
  TestServer server(api().into_service(), GetParam());
  struct Case {
    std::string name;
    Method method;
    std::string target;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> allow;
  };
  // The Allow value follows registration order (POST before DELETE), and a GET-only path lists
  // "GET, HEAD" because HEAD is answered by GET.
  const std::vector<Case> cases = {
      {"two methods on one path, the first", Method::Post, "/acq", 200, "create /acq", {}},
      {"two methods on one path, the second", Method::Delete, "/acq", 200, "delete /acq", {}},
      {"the query plays no part in routing", Method::Get, "/acq/show-all?name=x", 200, "show_all /acq/show-all", {}},
      {"GET and PUT of one path", Method::Put, "/board/raw", 200, "write /board/raw", {}},
      {"another method", Method::Put, "/acq", 405, "", "POST, DELETE"},
      {"another method on a GET path", Method::Delete, "/acq/show-all", 405, "", "GET, HEAD"},
      {"paths use hyphens", Method::Get, "/acq/show_all", 404, "", {}},
      {"no trailing slash added", Method::Post, "/acq/", 404, "", {}},
      {"unrouted", Method::Get, "/the/route/does/not/matter", 404, "", {}},
      {"exact route of a merged router", Method::Get, "/api", 303, "", {}},
      {"below a prefix", Method::Get, "/api/swagger-ui.css", 200, "page /api/swagger-ui.css", {}},
      {"the prefix itself", Method::Get, "/api/", 200, "page /api/", {}},
      {"the longest prefix wins", Method::Get, "/api/special/x", 200, "special /api/special/x", {}},
      {"a prefix is not a word prefix", Method::Get, "/apix", 404, "", {}},
      {"another method below a prefix", Method::Post, "/api/x", 405, "", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = sync_fetch(server.endpoint(), {c.method, c.target, {}, {}});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Allow"), c.allow);
    // Refusals carry no content type and an explicit zero length.
    if (c.status == 404 || c.status == 405) {
      EXPECT_FALSE(reply->header("Content-Type").has_value());
      EXPECT_EQ(reply->header("Content-Length"), "0");
    }
  }
  // The case table checks no Location header, so the redirect's target is checked on its own here.
  auto redirect = sync_fetch(server.endpoint(), get("/api"));
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->header("Location"), "/api/");
}

TEST_P(RouterTest, HeadIsServedByGet) {
  TestServer server(api().into_service(), GetParam());
  auto reply = sync_fetch(server.endpoint(), {Method::Head, "/openapi.json", {}, {}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 200);
  // HEAD gets the GET reply's length with no body: "document /openapi.json" is 22 bytes.
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(std::string("document /openapi.json").size()));
  EXPECT_EQ(reply->body, "");
}

// Runs each test with 1 and with 4 server threads, named "1threads" and "4threads".
INSTANTIATE_TEST_SUITE_P(Threads, RouterTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

TEST(Router, RegisteringAMethodAgainReplacesItsHandler) {
  Router router;
  // The same method and path are registered twice; the later handler replaces the earlier one.
  router.route(Method::Get, "/x", says("old")).route(Method::Get, "/x", says("new"));
  asio::io_context ioc;
  auto reply =
      run_here(ioc, router(http::Request{Method::Get, "/x", "", std::nullopt, "", nullptr, http::WholeBody()}));
  EXPECT_EQ(reply.body, "new /x");
}

}  // namespace router_test
}  // namespace kestrova_srv::web_api
