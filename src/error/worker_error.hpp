// The errors the workers' operations return, and the failure of the link to a
// worker. None has a display text of its own: they are logged in their debug
// form ("NoConnection", "Connection(SendFailed)") and mapped to replies by the
// HTTP layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova_srv::error {

enum class ConnectionWorkerError : std::uint8_t {
  NoConnection,      // a send was asked for while no connection is open
  ConnectionFailed,  // a connect command failed
  SendFailed,        // writing to the board failed
  DisconnectFailed,  // the dropped link's reader did not let go of its port or device in time
};

enum class PackageWorkerError : std::uint8_t {
  NotInitialized,  // the package worker was reset before it was ever configured
};

enum class StorageWorkerError : std::uint8_t {
  InvalidPath,     // the named output acquisition cannot be opened
  OutOfResources,  // it could not be looked for, for want of descriptors or memory
  CannotStore,     // its next chunk can neither be written nor read past
};

enum class AnswerWorkerError : std::uint8_t {
  ReceiveTimeout,  // no answer arrived within the time limit
  SendFailed,      // writing the command to the board failed
};

// The variant names, for debug forms.
std::string_view debug_name(ConnectionWorkerError error);
std::string_view debug_name(PackageWorkerError error);
std::string_view debug_name(StorageWorkerError error);
std::string_view debug_name(AnswerWorkerError error);

// The error of any of the four workers.
class WorkerError {
 public:
  enum class Kind : std::uint8_t { Connection, Package, Storage, Answer };

  // The one implicit conversion: a connection worker's error, wrapped. The other
  // workers' errors are wrapped explicitly.
  WorkerError(ConnectionWorkerError error) : inner_(error) {}
  explicit WorkerError(PackageWorkerError error) : inner_(error) {}
  explicit WorkerError(StorageWorkerError error) : inner_(error) {}
  explicit WorkerError(AnswerWorkerError error) : inner_(error) {}

  Kind kind() const { return static_cast<Kind>(inner_.index()); }

  // The wrapped error when it is of that worker.
  std::optional<ConnectionWorkerError> connection() const { return get<ConnectionWorkerError>(); }
  std::optional<PackageWorkerError> package() const { return get<PackageWorkerError>(); }
  std::optional<StorageWorkerError> storage() const { return get<StorageWorkerError>(); }
  std::optional<AnswerWorkerError> answer() const { return get<AnswerWorkerError>(); }

  bool operator==(const WorkerError&) const = default;

  // The debug form: the worker's name and the inner variant's name, as in
  // "Connection(SendFailed)".
  std::string debug_text() const;

 private:
  using Inner = std::variant<ConnectionWorkerError, PackageWorkerError, StorageWorkerError, AnswerWorkerError>;

  template <class E>
  std::optional<E> get() const {
    if (const E* error = std::get_if<E>(&inner_)) return *error;
    return std::nullopt;
  }

  Inner inner_;
};

std::string_view debug_name(WorkerError::Kind kind);

// A worker request that could not be sent or got no reply in time: the link to
// that worker is broken. Named by the worker it failed to reach.
enum class WorkerLinkError : std::uint8_t { Connection, Package, Storage };

// "connection worker request failed; the channels were dropped", and likewise.
std::string_view display(WorkerLinkError error);

}  // namespace kestrova_srv::error
