/*
 * Maps each RequestError to its name, HTTP status and fixed message through one table indexed by
 * the kind's number, and builds the JSON error reply from them. display, debug_name and
 * status_code all read the same row, so a value outside the table falls back to the Unknown row.
 * error_id is taken from the number itself.
 */
#include "web_api/errors.hpp"

#include "web_api/http/reply.hpp"

namespace kestrova_srv::web_api {

namespace {

struct Kind {
  std::string_view name;
  std::uint16_t status;
  std::string_view text;
};

// Row i must describe the kind numbered i. For example, WorkersNotStarted is 12, and row 12 gives
// status 412 and "workers were not started".
constexpr Kind kKinds[kRequestErrorKinds] = {
    {"Unknown", 500, "unknown error occurred"},
    {"InvalidArguments", 400, "invalid arguments"},
    {"InvalidConnectionType", 409, "invalid connection type"},
    {"ConnectionConfigurationFailed", 500, "failed to configure connection"},
    {"NoConnection", 409, "there is no connection"},
    {"ConnectionFailed", 400, "failed to open a connection"},
    {"DisconnectFailed", 500, "failed to disconnect"},
    {"AlreadyExists", 400, "already exists"},
    {"InvalidAcquisitionName", 400, "acquisition name is invalid"},
    {"NoSuchAcquisition", 400, "no acquisition with the given name"},
    {"EventIndexOutOfBounds", 400, "event index out of bounds"},
    {"EventAccessFailed", 500, "event could not be read"},
    {"WorkersNotStarted", 412, "workers were not started"},
    {"TimedOut", 408, "timed out while waiting for a response"},
    {"ResourcesExhausted", 503, "the server has run out of file descriptors or memory; try again later"},
    {"InsufficientStorage", 507, "not enough free space on the output's file system"},
    {"CannotStore", 409, "the acquisition cannot store events: its next chunk can neither be written nor read past"},
    {"StorageBusy", 503, "a storage writer in the acquisition has not ended yet; nothing was changed; try again later"},
};

const Kind& kind(RequestError error) {
  auto index = static_cast<std::size_t>(error);
  // A number past the table, e.g. 18, reads row 0: "Unknown", 500.
  return index < kRequestErrorKinds ? kKinds[index] : kKinds[0];
}

}  // namespace

std::string_view display(RequestError error) { return kind(error).text; }
std::string_view debug_name(RequestError error) { return kind(error).name; }
std::uint16_t status_code(RequestError error) { return kind(error).status; }
// Taken straight from the number, not from the table.
std::uint64_t error_id(RequestError error) { return static_cast<std::uint64_t>(error); }

http::Reply into_response(RequestError error) {
  // Body and status come from the same kind. For example, NoConnection gives 409 with
  // {"error_id":4,"message":"there is no connection"}.
  return http::json_reply(ErrorResponse::from(error).to_json(), status_code(error));
}

ErrorResponse ErrorResponse::from(RequestError error) {
  return ErrorResponse{web_api::error_id(error), std::string(display(error))};
}

nlohmann::ordered_json ErrorResponse::to_json() const {
  // ordered_json keeps insertion order, so error_id always comes before message.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error_id"] = error_id;
  body["message"] = message;
  return body;
}

common::NamedSchema ErrorResponse::schema() {
  using nlohmann::ordered_json;
  // An integer that is never negative, since error_id is unsigned.
  ordered_json error_id_schema = {{"type", "integer"}, {"format", "int64"}, {"minimum", 0}};
  ordered_json properties = {{"error_id", error_id_schema}, {"message", {{"type", "string"}}}};
  ordered_json schema = {{"type", "object"}, {"required", {"error_id", "message"}}, {"properties", properties}};
  return {"ErrorResponse", std::move(schema)};
}

}  // namespace kestrova_srv::web_api
