// The API's OpenAPI 3.0.3 document and the documentation page that reads it.
//
// The service task, once its operations are registered:
//
//   Router router = table.router(state);
//   router.merge(api::ui(table.operations()));
//
// and, when asked to open the page, runs api::open_docs (open_docs.hpp).
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/schema.hpp"
#include "web_api/embedded.hpp"
#include "web_api/operation.hpp"
#include "web_api/router.hpp"

namespace kestrova_srv::web_api::api {

// Every component schema of the API, in the order they are registered.
std::vector<common::NamedSchema> component_schemas();

// The document: the operations (each tagged with its route group; a later
// operation on a path and method replaces an earlier one) and the schemas.
// Paths, schema names and object properties come out in byte order, the
// methods of a path as get, post, put, delete; no member is null.
nlohmann::ordered_json openapi(std::span<const OperationRecord> operations,
                               std::span<const common::NamedSchema> schemas);
inline nlohmann::ordered_json openapi(std::span<const OperationRecord> operations) {
  return openapi(operations, component_schemas());
}

// The page's settings, written into its initializer script.
nlohmann::ordered_json page_configuration();

// The distribution's initializer with the call that starts the page given
// `configuration` in place of its own settings; an error when the script holds
// no such call.
common::Result<std::string, std::string> configure_initializer(std::string_view script,
                                                               const nlohmann::ordered_json& configuration);

// The media type of a page file, by its extension.
std::string_view page_content_type(std::string_view name);

// GET "/openapi.json" (the document of `operations`), GET "/api" (a redirect
// to "/api/") and GET "/api/<name>" for the names of `files` ("index.html" for
// "/api/"); any other name is 404.
Router ui(std::span<const OperationRecord> operations, std::span<const EmbeddedFile> files = embedded::swagger_ui());

}  // namespace kestrova_srv::web_api::api
