// Reading the Content-Type header of a request.
#pragma once

#include <string_view>

namespace kestrova_srv::web_api::http {

// Whether a media type denotes JSON: the type "application" with the subtype
// "json" or a subtype ending in "+json", in any case, whatever its parameters.
bool is_json_media_type(std::string_view content_type);

}  // namespace kestrova_srv::web_api::http
