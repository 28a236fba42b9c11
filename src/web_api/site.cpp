/*
 * Serves the embedded debug page: its file is found by name among the embedded files, and every
 * GET of "/" or "/index.html" is answered with it, whatever the request holds.
 */
#include "web_api/site.hpp"

#include <string>

namespace kestrova_srv::web_api::site {

namespace {
constexpr std::string_view kPageName = "debug_panel.html";
}

std::string_view debug_page(std::span<const EmbeddedFile> files) {
  const EmbeddedFile* page = find_embedded(files, kPageName);
  // With no page of that name, the view is empty, so debug answers 200 with an empty body rather
  // than 404.
  return page == nullptr ? std::string_view() : page->bytes;
}

http::Reply debug(std::span<const EmbeddedFile> files) {
  return http::Reply{.status = 200,
                     .content_type = std::string(kPageType),
                     .body = std::string(debug_page(files)),
                     .headers = {},
                     .source = {}};
}

Router routes(std::span<const EmbeddedFile> files) {
  Router router;
  for (const char* path : {"/", "/index.html"})
    router.route(http::Method::Get, path, [files](http::Request) {
      http::Reply reply = debug(files);
      return ready_reply(std::move(reply));
    });
  return router;
}

}  // namespace kestrova_srv::web_api::site
