// The one error type of the route handlers and the JSON body it is answered with.
// A kind carries no detail: whatever a handler knows beyond it is logged there.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/schema.hpp"
#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api {

// The number of each kind is its `error_id` in replies: never reorder.
enum class RequestError : std::uint8_t {
  Unknown = 0,
  InvalidArguments = 1,
  InvalidConnectionType = 2,
  ConnectionConfigurationFailed = 3,
  NoConnection = 4,
  ConnectionFailed = 5,
  DisconnectFailed = 6,
  AlreadyExists = 7,
  InvalidAcquisitionName = 8,
  NoSuchAcquisition = 9,
  EventIndexOutOfBounds = 10,
  EventAccessFailed = 11,
  WorkersNotStarted = 12,
  TimedOut = 13,
  // Out of descriptors or memory, whether the descriptors clients may hold are
  // spent or the process could open nothing more: nothing is known of whether
  // what the request names is there, and the same request may pass later.
  ResourcesExhausted = 14,
  InsufficientStorage = 15,  // an upload would eat into the free space the store keeps
  // The acquisition chosen as the output could store no event: its next chunk
  // can neither be written nor read past (a chunk file removed, something else
  // at a chunk's name).
  CannotStore = 16,
  // A storage writer in an acquisition to remove did not end within its wait
  // (a slow or hung disk): the removal was refused, the output kept.
  StorageBusy = 17,
};

inline constexpr std::size_t kRequestErrorKinds = 18;

// The fixed text of the kind, as logged and sent.
std::string_view display(RequestError error);
// The variant name, for debug forms.
std::string_view debug_name(RequestError error);
std::uint16_t status_code(RequestError error);
std::uint64_t error_id(RequestError error);

// The error reply: the kind's status, "application/json", the ErrorResponse body.
http::Reply into_response(RequestError error);

struct ErrorResponse {
  std::uint64_t error_id = 0;
  std::string message;

  static ErrorResponse from(RequestError error);
  // {"error_id":..,"message":..} in that order.
  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
};

}  // namespace kestrova_srv::web_api
