// The server that the Python class `Server` drives: an address, an output
// directory and a runtime of its own (an io_context run by a few threads) on
// which the HTTP service task runs between start() and stop().
//
// Nothing here touches Python: the module translates the errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/settings.hpp"
#include "web_api/models/socket_address.hpp"

namespace kestrova_srv::runtime {
class ThreadRegistry;
}

namespace kestrova_srv::server {

// Its log lines keep the target of the Python module they serve.
inline constexpr std::string_view kTarget = "kestrova_srv::bindings";

// The longest start() waits for the service to answer, unless its settings
// say otherwise.
inline constexpr std::chrono::seconds kServerBringupTimeout{1};
// The longest stop() waits for the reply to its shut-down request: above the
// workers' own reply limit of 5 s, so that a stop that is slow to finish is
// still waited for.
inline constexpr std::chrono::seconds kShutdownRequestLimit{10};
// The longest stop() waits for the cancelled service to close its listener
// and connections, and then for the workers' threads to end.
inline constexpr std::chrono::seconds kServiceEndLimit{5};
inline constexpr std::chrono::seconds kThreadJoinLimit{5};

struct StartError {
  enum class Kind : std::uint8_t {
    Logging,       // the log set-up failed; `message` is its display text
    Listen,        // the service could not listen; `code` is the errno (0 if none), `message` its text
    Unresponsive,  // no HTTP reply within the start limit (kServerBringupTimeout)
    Settings,      // a setting does not fit the process as it is now; `message` says which and why
  };
  Kind kind;
  int code = 0;
  std::string message;
};

// "<host>:<port>" as a numeric socket address: the host is an IPv4 literal or a
// bracketed IPv6 literal, never a name to resolve.
common::Result<web_api::models::SocketAddress, web_api::models::AddressParseError> parse_server_address(
    std::string_view host, std::uint16_t port);

class Server {
 public:
  // Creates the runtime and loads the D3XX library (a WARN line when it
  // cannot). `output` is kept as given.
  Server(web_api::models::SocketAddress addr, std::filesystem::path output, Settings settings = {});
  // Stops the service, waits (bounded) for the workers' threads, then the runtime goes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets up logging once per process, spawns the service and blocks until it
  // answers HTTP or its start limit has passed. A descriptor reserve that
  // leaves clients too few of the process's descriptors, and a service that
  // cannot listen, are reported at once and nothing is sent to whoever holds
  // the address; an unresponsive service is stopped.
  common::Status<StartError> start();

  // Asks the service to stop its workers, cancels it and waits, bounded, until
  // its listener is closed and the workers' threads have ended, so that start()
  // can follow at once. Nothing happens when it was not started. Safe from
  // several threads: starts and stops take turns, and a stop that comes while
  // another runs returns once that one has ended the service.
  void stop();

  // Started, and a TCP connection to the address opens.
  bool is_running() const;

  const web_api::models::SocketAddress& address() const;
  const std::filesystem::path& output() const;

  // Where the workers keep their long loops (chunk writers, device readers).
  runtime::ThreadRegistry& threads() const;

  struct Impl;

 private:
  // A Server copied into a forked child (a Python program that forks after
  // using one) is stopped there and gets a runtime of its own on its first
  // start or stop; its service goes on in the parent, untouched.
  void adopt_if_forked();

  std::unique_ptr<Impl> impl_;
};

// Stops, as stop() does, every Server of this process that is started: for the
// host's exit, when servers that are still referenced would never be stopped
// and the events in their writers' buffers would be lost. The caller makes sure
// that no Server is stopped or destroyed meanwhile on another thread (Python:
// it holds the interpreter lock, as every call into a Server does).
void stop_running_servers();

}  // namespace kestrova_srv::server
