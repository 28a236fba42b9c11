/*
 * Names each worker error kind and inner value for debug text, and gives texts for dropped worker
 * channels.
 */
#include "error/worker_error.hpp"

namespace kestrova_srv::error {

std::string_view debug_name(ConnectionWorkerError error) {
  switch (error) {
    case ConnectionWorkerError::NoConnection:
      return "NoConnection";
    case ConnectionWorkerError::ConnectionFailed:
      return "ConnectionFailed";
    case ConnectionWorkerError::SendFailed:
      return "SendFailed";
    case ConnectionWorkerError::DisconnectFailed:
      return "DisconnectFailed";
  }
  // This fallback is reached only for a value outside the enumerators, and it reports such a value
  // as "SendFailed".
  return "SendFailed";
}

// The argument is ignored, so every value yields "NotInitialized".
std::string_view debug_name(PackageWorkerError) { return "NotInitialized"; }

std::string_view debug_name(StorageWorkerError error) {
  switch (error) {
    case StorageWorkerError::InvalidPath:
      return "InvalidPath";
    case StorageWorkerError::OutOfResources:
      return "OutOfResources";
    case StorageWorkerError::CannotStore:
      return "CannotStore";
  }
  // An out-of-range value reports as "InvalidPath".
  return "InvalidPath";
}

std::string_view debug_name(AnswerWorkerError error) {
  switch (error) {
    case AnswerWorkerError::ReceiveTimeout:
      return "ReceiveTimeout";
    case AnswerWorkerError::SendFailed:
      return "SendFailed";
  }
  return "SendFailed";
}

std::string_view debug_name(WorkerError::Kind kind) {
  switch (kind) {
    case WorkerError::Kind::Connection:
      return "Connection";
    case WorkerError::Kind::Package:
      return "Package";
    case WorkerError::Kind::Storage:
      return "Storage";
    case WorkerError::Kind::Answer:
      return "Answer";
  }
  return "Connection";
}

std::string WorkerError::debug_text() const {
  std::string text(debug_name(kind()));
  text += '(';
  // The visitor picks the debug_name overload for whichever error type inner_ holds.
  // AnswerWorkerError::SendFailed gives "Answer(SendFailed)".
  std::visit([&](auto inner) { text += debug_name(inner); }, inner_);
  text += ')';
  return text;
}

std::string_view display(WorkerLinkError error) {
  switch (error) {
    case WorkerLinkError::Connection:
      return "connection worker request failed; the channels were dropped";
    case WorkerLinkError::Package:
      return "package worker request failed; the channels were dropped";
    case WorkerLinkError::Storage:
      return "storage worker request failed; the channels were dropped";
  }
  // An out-of-range value falls back to the connection worker's text.
  return "connection worker request failed; the channels were dropped";
}

}  // namespace kestrova_srv::error
