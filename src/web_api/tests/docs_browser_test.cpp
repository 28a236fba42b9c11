// The documentation page in headless Chromium, served by the HTTP server from
// the built-in files: it reads /openapi.json and renders every operation.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "testsupport/temp_dir.hpp"
#include "web_api/api.hpp"
#include "web_api/open_docs.hpp"
#include "web_api/tests/test_routes.hpp"

namespace kestrova_srv::web_api {
namespace docs_browser_test {

using namespace testing;
using http::Method;

OperationRecord operation(std::string group, std::string path, Method method, std::string id) {
  OperationRecord record;
  record.group = std::move(group);
  record.path = std::move(path);
  record.method = method;
  record.operation_id = std::move(id);
  record.summary = "Summary of " + record.operation_id + ".";
  record.responses = {{200, "Done"}};
  return record;
}

// The page's DOM after its scripts ran, or the reason it could not be had.
common::Result<std::string, std::string> rendered(const std::string& url, const testsupport::TempDir& dir) {
  auto out = dir / "dom.html";
  std::vector<std::string> argv{
      "sh",
      "-c",
      "exec chromium --headless --no-sandbox --disable-gpu --no-first-run --virtual-time-budget=10000 "
      "--dump-dom \"$1\" > \"$2\" 2>/dev/null",
      "sh",
      url,
      out.string()};
  asio::io_context ioc;
  auto ran = run_here(ioc, api::run_program(std::move(argv)));
  if (!ran) return common::Err{ran.error()};
  std::ifstream in(out);
  std::ostringstream dom;
  dom << in.rdbuf();
  return dom.str();
}

TEST(DocumentationPageInBrowser, RendersEveryOperationOfTheDocument) {
  const std::vector<OperationRecord> operations = {
      operation("acquisition", "/acq", Method::Post, "create"),
      operation("acquisition", "/acq", Method::Delete, "delete"),
      operation("acquisition", "/acq/show-all", Method::Get, "show_all"),
      operation("board", "/board/raw", Method::Get, "read"),
      operation("board", "/board/raw", Method::Put, "write"),
      operation("config", "/server/debug-info", Method::Get, "debug_info"),
  };
  TestServer server(api::ui(operations).into_service(), 2);
  testsupport::TempDir dir;
  auto dom = rendered("http://127.0.0.1:" + std::to_string(server.port()) + "/api/", dir);
  ASSERT_TRUE(dom.ok()) << dom.error();

  // Each operation is drawn as a block with its method and its path.
  std::set<std::pair<std::string, std::string>> shown;
  std::regex block(R"re(opblock-summary-method">([A-Z]+)<[\s\S]*?data-path="([^"]+)")re");
  for (std::sregex_iterator it(dom->begin(), dom->end(), block), end; it != end; ++it)
    shown.emplace((*it)[1], (*it)[2]);
  std::set<std::pair<std::string, std::string>> expected;
  for (const auto& record : operations) expected.emplace(http::method_name(record.method), record.path);
  EXPECT_EQ(shown, expected) << dom->substr(0, 2000);
  // Grouped by tag, without the top bar of the standalone layout.
  for (std::string tag : {"acquisition", "board", "config"})
    EXPECT_NE(dom->find("data-tag=\"" + tag + "\""), std::string::npos) << tag;
  EXPECT_EQ(dom->find("class=\"topbar\""), std::string::npos);
  EXPECT_NE(dom->find("kestrova_srv"), std::string::npos);
}

}  // namespace docs_browser_test
}  // namespace kestrova_srv::web_api
