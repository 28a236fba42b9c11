// The debug panel: one self-contained page that polls the API and shows the
// server's state. The service task merges its routes:
//
//   router.merge(site::routes());
#pragma once

#include <span>
#include <string_view>

#include "web_api/embedded.hpp"
#include "web_api/http/message.hpp"
#include "web_api/router.hpp"

namespace kestrova_srv::web_api::site {

inline constexpr std::string_view kPageType = "text/html; charset=utf-8";

// The page, exactly as served.
std::string_view debug_page(std::span<const EmbeddedFile> files = embedded::site());

// The reply to GET "/" and "/index.html": the page, whatever the request holds.
http::Reply debug(std::span<const EmbeddedFile> files = embedded::site());

// GET "/" and GET "/index.html".
Router routes(std::span<const EmbeddedFile> files = embedded::site());

}  // namespace kestrova_srv::web_api::site
