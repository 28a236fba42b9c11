// The documentation page: the document as JSON and the page's files, served
// from the fixed set built into the program.
#include <memory>

#include "web_api/api.hpp"
#include "web_api/http/reply.hpp"

namespace kestrova_srv::web_api::api {

using nlohmann::ordered_json;

namespace {

// The same prefix is the Location of the "/api" redirect and the prefix route, so a file's name is
// the request path after these five characters.
constexpr std::string_view kPagePrefix = "/api/";
constexpr std::string_view kInitializer = "swagger-initializer.js";
// configure_initializer replaces the text between the first kCallStart and the first kCallEnd
// after it.
constexpr std::string_view kCallStart = "SwaggerUIBundle(";
constexpr std::string_view kCallEnd = ");";

http::Reply file_reply(std::string_view name, std::string_view bytes) {
  return http::Reply{.status = 200,
                     .content_type = std::string(page_content_type(name)),
                     .body = std::string(bytes),
                     .headers = {},
                     .source = {}};
}

// What the page routes share: the files and the initializer, filled in once.
struct Page {
  std::span<const EmbeddedFile> files;
  common::Result<std::string, std::string> initializer;

  // This is called only from the prefix route in ui: "/api/" yields an empty name and serves
  // index.html, and "/api/app.js" looks up "app.js".
  http::Reply serve(std::string_view path) const {
    std::string_view name = path.substr(kPagePrefix.size());
    if (name.empty()) name = "index.html";
    const EmbeddedFile* file = find_embedded(files, name);
    if (file == nullptr) return http::empty_reply(404);
    // Only the initializer is rewritten. A failed rewrite, kept since construction, answers 500 on
    // every request for that file, while the other files are still served.
    if (name != kInitializer) return file_reply(name, file->bytes);
    if (!initializer) return http::plain_text_reply(500, initializer.error());
    return file_reply(name, *initializer);
  }
};

common::Result<std::string, std::string> initializer_of(std::span<const EmbeddedFile> files) {
  const EmbeddedFile* script = find_embedded(files, kInitializer);
  // This empty success is never served, because serve answers 404 before it looks at the
  // initializer when no such file exists.
  if (script == nullptr) return std::string();  // not served at all
  return configure_initializer(script->bytes, page_configuration());
}

}  // namespace

ordered_json page_configuration() {
  return ordered_json{
      {"url", "/openapi.json"}, {"dom_id", "#swagger-ui"}, {"layout", "BaseLayout"}, {"tryItOutEnabled", true}};
}

common::Result<std::string, std::string> configure_initializer(std::string_view script,
                                                               const ordered_json& configuration) {
  auto start = script.find(kCallStart);
  if (start == std::string_view::npos) return common::Err{std::string("the initializer does not start the page")};
  start += kCallStart.size();
  // With the script "SwaggerUIBundle({a:1});", start lands just after "(" and end on ");". The
  // output is "SwaggerUIBundle(" plus the dumped configuration plus ");", because the tail is
  // copied from `end` on.
  auto end = script.find(kCallEnd, start);
  if (end == std::string_view::npos) return common::Err{std::string("the initializer's page call is not closed")};
  std::string out(script.substr(0, start));
  out += configuration.dump();
  out += script.substr(end);
  return out;
}

std::string_view page_content_type(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a directory, so "a.b/c" gets the octet-stream type;
  // "x.tar.gz" is judged by "gz" alone.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return http::kOctetStreamType;
  std::string_view extension = name.substr(dot + 1);
  if (extension == "html") return "text/html";
  if (extension == "js") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "json") return "application/json";
  if (extension == "map") return "text/plain";
  return http::kOctetStreamType;
}

Router ui(std::span<const OperationRecord> operations, std::span<const EmbeddedFile> files) {
  // The document and the page are built once, when the router is made. Each handler holds a shared
  // pointer to them, so every request reads the same text.
  auto document = std::make_shared<const std::string>(http::compact_json(openapi(operations)));
  auto page = std::make_shared<const Page>(Page{files, initializer_of(files)});

  Router router;
  router.route(http::Method::Get, "/openapi.json", [document](http::Request) {
    http::Reply reply{
        .status = 200, .content_type = std::string(http::kJsonType), .body = *document, .headers = {}, .source = {}};
    return ready_reply(std::move(reply));
  });
  router.route(http::Method::Get, "/api", [](http::Request) {
    // 303 sends the client to kPagePrefix with a GET.
    http::Reply reply = http::empty_reply(303);
    reply.headers.emplace_back("Location", std::string(kPagePrefix));
    return ready_reply(std::move(reply));
  });
  router.route_prefix(http::Method::Get, std::string(kPagePrefix), [page](http::Request request) {
    http::Reply reply = page->serve(request.path);
    return ready_reply(std::move(reply));
  });
  return router;
}

}  // namespace kestrova_srv::web_api::api
