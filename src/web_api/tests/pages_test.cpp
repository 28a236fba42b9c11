// The documentation routes, the page files built into the program, the debug
// panel, and opening the page in a browser.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/log_capture.hpp"
#include "testsupport/temp_dir.hpp"
#include "web_api/api.hpp"
#include "web_api/open_docs.hpp"
#include "web_api/site.hpp"
#include "web_api/tests/test_routes.hpp"

namespace kestrova_srv::web_api {
namespace pages_test {

using namespace testing;
using http::Method;
namespace fs = std::filesystem;

// Reads in binary so the bytes compare exactly; a file that cannot be opened yields an empty
// string, which the built-in-files test rejects.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits the target into path and query, builds a GET request with no body, and runs the router to
// completion on a private context, with no socket involved.
http::Reply get_from(const Router& router, std::string target) {
  asio::io_context ioc;
  auto [path, query] = http::split_target(target);
  http::Request request{
      .method = Method::Get, .path = path, .query = query, .content_type = {}, .body = {}, .reader = {}, .whole = {}};
  return run_here(ioc, router(std::move(request)));
}

// One operation is enough for the documentation routes to build a document from.
std::vector<OperationRecord> one_operation() {
  OperationRecord record;
  record.group = "acquisition";
  record.path = "/acq/list";
  record.operation_id = "list";
  record.responses = {{200, "Listed", "AcquisitionList"}};
  return {record};
}

TEST(DocumentationPage, ServesTheDocumentTheSameEveryTime) {
  auto operations = one_operation();
  Router router = api::ui(operations);
  auto first = get_from(router, "/openapi.json");
  // A different query must not change the document: it is compared byte for byte with the first
  // reply.
  auto second = get_from(router, "/openapi.json?again=1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.body, api::openapi(operations).dump());
  // Compact: written again, the text is unchanged.
  EXPECT_EQ(nlohmann::ordered_json::parse(first.body).dump(), first.body);
}

TEST(DocumentationPage, RedirectsToTheFolderAndServesItsIndex) {
  Router router = api::ui(one_operation());
  auto redirect = get_from(router, "/api");
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("Location"), "/api/");
  EXPECT_TRUE(redirect.body.empty());

  // The folder path itself answers with the built-in index.html bytes, not a listing.
  auto index = get_from(router, "/api/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_EQ(index.body, find_embedded(embedded::swagger_ui(), "index.html")->bytes);
}

// The built-in bytes are the package's files, each served under its name with
// the media type of its extension.
TEST(DocumentationPage, ServesEveryBuiltInFileAsInThePackage) {
  Router router = api::ui(one_operation());
  // The package directory on disk, named by a macro; the built-in bytes are compared against its
  // files.
  const fs::path package = KESTROVA_SWAGGER_UI_DIR;
  const std::map<std::string, std::string> types = {
      {"index.html", "text/html"},
      {"oauth2-redirect.html", "text/html"},
      {"index.css", "text/css"},
      {"swagger-ui.css", "text/css"},
      {"swagger-ui-bundle.js", "text/javascript"},
      {"swagger-ui-standalone-preset.js", "text/javascript"},
      {"swagger-initializer.js", "text/javascript"},
      {"favicon-16x16.png", "image/png"},
      {"favicon-32x32.png", "image/png"},
      {"LICENSE", "application/octet-stream"},
      {"NOTICE", "application/octet-stream"},
  };
  // Equal counts, plus types.at throwing on any unlisted name, make the built-in set exactly these
  // eleven names.
  ASSERT_EQ(embedded::swagger_ui().size(), types.size());
  for (const auto& file : embedded::swagger_ui()) {
    SCOPED_TRACE(std::string(file.name));
    std::string on_disk = read_file(package / file.name);
    ASSERT_FALSE(on_disk.empty());
    EXPECT_EQ(file.bytes, on_disk);
    auto reply = get_from(router, "/api/" + std::string(file.name));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, types.at(std::string(file.name)));
    // The initializer is served rewritten with the page configuration, so only its built-in bytes
    // are compared with the disk copy here.
    if (file.name != "swagger-initializer.js") {
      EXPECT_EQ(reply.body, on_disk);
    }
  }
}

TEST(DocumentationPage, InitializerCarriesThePageConfiguration) {
  Router router = api::ui(one_operation());
  auto reply = get_from(router, "/api/swagger-initializer.js");
  ASSERT_EQ(reply.status, 200);
  // The served initializer must hold the page call with the document URL, the DOM id, the layout
  // and try-it-out turned on, in this exact order and compact form.
  EXPECT_NE(reply.body.find(R"(SwaggerUIBundle({"url":"/openapi.json","dom_id":"#swagger-ui","layout":"BaseLayout",)"
                            R"("tryItOutEnabled":true});)"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find("petstore"), std::string::npos);
  EXPECT_EQ(reply.body.find("StandaloneLayout"), std::string::npos);
  // rfind with position 0 matches only at the start, so this checks that the body begins with the
  // onload function.
  EXPECT_EQ(reply.body.rfind("window.onload = function() {", 0), 0u);
}

TEST(DocumentationPage, NamesOutsideTheBuiltInSetAreNotFound) {
  Router router = api::ui(one_operation());
  // Traversal, percent-encoded separators, dot segments, doubled or trailing slashes, a different
  // case, a map file, a package name and an embedded NUL all fall outside the exact built-in
  // names, so each one gets a bare 404.
  for (std::string target :
       {"/api/nothing.js", "/api/../x", "/api/%2e%2e/x", "/api/..%2fCMakeLists.txt", "/api/./index.html",
        "/api//index.html", "/api/index.html/", "/api/INDEX.HTML", "/api/swagger-ui-bundle.js.map", "/api/package.json",
        "/api/../../../etc/passwd", "/api/%2Fetc%2Fpasswd", "/api/index.html%00"}) {
    SCOPED_TRACE(target);
    auto reply = get_from(router, target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(reply.body.empty());
  }
}

TEST(DocumentationPage, InitializerThatCannotBeConfiguredAnswers500) {
  // A custom file set whose initializer has no page call: serving it gives 500 with the reason as
  // the body, while the other files are still served.
  const EmbeddedFile files[] = {{"index.html", "<html></html>"}, {"swagger-initializer.js", "window.ui = null;"}};
  Router router = api::ui(one_operation(), files);
  auto reply = get_from(router, "/api/swagger-initializer.js");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "the initializer does not start the page");
  EXPECT_EQ(get_from(router, "/api/").status, 200);

  // The call opens but never closes, so configuring fails with its own message.
  auto unclosed = api::configure_initializer("SwaggerUIBundle({", api::page_configuration());
  ASSERT_FALSE(unclosed.ok());
  EXPECT_EQ(unclosed.error(), "the initializer's page call is not closed");
}

TEST(DocumentationPage, MediaTypeByExtension) {
  // Only the last extension counts (a.js.map is text/plain), matching is case-sensitive, a dot in
  // a directory part does not count, and a missing or unknown extension gives
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html"},
      {"a.js", "text/javascript"},
      {"a.css", "text/css"},
      {"a.png", "image/png"},
      {"a.json", "application/json"},
      {"a.js.map", "text/plain"},
      {"LICENSE", "application/octet-stream"},
      {"a.svg", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"a.HTML", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(api::page_content_type(name), type) << name;
}

TEST(DebugPanel, SameSelfContainedPageAtBothPaths) {
  Router router = site::routes();
  auto root = get_from(router, "/");
  // The panel is served at both paths and the query is ignored; the page is built in, so it must
  // equal site::debug_page() and site::debug().
  auto index = get_from(router, "/index.html?x=1");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.body, site::debug_page());
  EXPECT_EQ(site::debug().body, root.body);
  EXPECT_EQ(root.body.rfind("<!DOCTYPE html>\r\n", 0), 0u);
  EXPECT_NE(root.body.find("<title>Orvanta Hardware Server - Debug Panel</title>"), std::string::npos);
  // Every line ends with CR LF.
  for (std::size_t at = root.body.find('\n'); at != std::string::npos; at = root.body.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && root.body[at - 1] == '\r') << "bare line feed at byte " << at;
  // Nothing comes from outside the server, and values are never written as markup.
  EXPECT_EQ(root.body.find("://"), std::string::npos);
  EXPECT_EQ(root.body.find("innerHTML"), std::string::npos);
  // Names are percent-encoded before being put into a URL.
  EXPECT_NE(root.body.find("encodeURIComponent(name)"), std::string::npos);
  // Only "/" and "/index.html" reach the panel.
  EXPECT_EQ(get_from(router, "/debug").status, 404);
}

// ---- Opening the page -------------------------------------------------------

TEST(OpenDocs, AddressOfThePage) {
  // IPv6 addresses are bracketed, and the port is always written, even 80.
  EXPECT_EQ(api::docs_url({asio::ip::make_address("127.0.0.1"), 8080}), "http://127.0.0.1:8080/api");
  EXPECT_EQ(api::docs_url({asio::ip::make_address("::1"), 9000}), "http://[::1]:9000/api");
  EXPECT_EQ(api::docs_url({asio::ip::make_address("fe80::1"), 80}), "http://[fe80::1]:80/api");
}

TEST(OpenDocs, ProgramOutcomes) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: success
  };
  // An exit status of zero succeeds; a non-zero status, a signal, a failed start (with the
  // system's message) and an empty argument list each give their own error, naming the program by
  // argv[0].
  const std::vector<Case> cases = {
      {{"true"}, ""},
      {{"false"}, "false exited with status 1"},
      {{"sh", "-c", "exit 3"}, "sh exited with status 3"},
      {{"sh", "-c", "kill -9 $$"}, "sh was ended by signal 9"},
      {{"/nonexistent/opener", "x"}, "could not start /nonexistent/opener: No such file or directory"},
      {{}, "no program to run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
    asio::io_context ioc;
    auto outcome = run_here(ioc, api::run_program(c.argv));
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok()) << outcome.error();
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
  }
}

class OpenDocsTest : public ::testing::Test {
 protected:
  // An opener that writes its arguments into a file.
  std::string recording_opener() {
    auto script = dir_ / "opener";
    // The script prints each argument followed by '|' into the args file, so one URL argument
    // gives "url|".
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (dir_ / "args").string() << "'\n";
    // owner_all sets the execute bit, which the opener needs in order to be run directly.
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  void open(std::string opener) {
    asio::io_context ioc;
    asio::ip::tcp::endpoint address{asio::ip::make_address("::1"), 8123};
    // detached discards the coroutine's result, so only the args file and the log show what
    // happened.
    asio::co_spawn(ioc, api::open_docs(address, std::move(opener)), asio::detached);
    ioc.run();
  }

  testsupport::TempDir dir_;
};

TEST_F(OpenDocsTest, AsksTheOpenerForThePage) {
  logging::Capture capture;
  open(recording_opener());
  // The opener receives exactly one argument, the page URL.
  EXPECT_EQ(read_file(dir_ / "args"), "http://[::1]:8123/api|");
  for (const auto& event : capture.events()) EXPECT_NE(event.level, logging::Level::Warn) << event.line;
}

TEST_F(OpenDocsTest, FailureIsLoggedAndNothingElse) {
  // A program that exits 1 and a path that does not exist cover the two kinds of failure: a bad
  // exit status and a failed start.
  for (std::string opener : {std::string("false"), (dir_ / "missing").string()}) {
    SCOPED_TRACE(opener);
    logging::Capture capture;
    open(opener);
    auto events = capture.events();
    auto warning = std::find_if(events.begin(), events.end(),
                                [](const auto& event) { return event.level == logging::Level::Warn; });
    ASSERT_NE(warning, events.end());
    EXPECT_EQ(warning->target, api::kApiTarget);
    EXPECT_EQ(warning->field("url"), "http://[::1]:8123/api");
    // value_or("") turns a missing error field into a failed find instead of a throw.
    EXPECT_NE(warning->field("error").value_or("").find(opener == "false" ? "exited with status 1" : "could not start"),
              std::string::npos);
  }
}

}  // namespace pages_test
}  // namespace kestrova_srv::web_api
