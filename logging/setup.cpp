/*
 * Installs the process-wide logging once. The handler's file writer and level filter feed a
 * layered subscriber set as the global default. The handler, holding the writer's guard, is then
 * kept in a heap cell behind a mutex. installed_handler reads that cell, fork_locks hold its mutex
 * across a fork, and an atexit hook flushes the guard's queue. The default log folder comes from
 * XDG_DATA_HOME or the home directory.
 */
#include "logging/setup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "logging/fork.hpp"
#include "logging/layers.hpp"

namespace logging {
namespace {

// Upper bound on how long exit waits for queued lines to be written.
constexpr auto kExitFlushLimit = std::chrono::seconds(2);

struct HandlerCell {
  std::mutex mutex;
  std::shared_ptr<const LogHandler> handler;
};

// Never destroyed: the writer thread must outlive every static that may log.
HandlerCell& handler_cell() {
  static auto* cell = new HandlerCell;
  return *cell;
}

// Lines still queued at a normal exit are written rather than lost. A forked
// child waits for its own writer only, if it has written at all.
void flush_at_exit() {
  const auto handler = installed_handler();
  // Nothing to flush before a successful install or when the handler carries no guard.
  if (!handler || !handler->tracing_guard) return;
  handler->tracing_guard->flush(kExitFlushLimit);
}

std::optional<std::filesystem::path> home_directory() {
  // An empty HOME counts as unset and falls back to the password database entry of the real user
  // id.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
  return found->pw_dir;
}

common::Result<std::shared_ptr<const LogHandler>, Error> keep_handler(LogHandler handler) {
  HandlerCell& cell = handler_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.handler) return common::Err{Error(Error::Kind::AlreadyInstalled)};
  cell.handler = std::make_shared<const LogHandler>(std::move(handler));
  return cell.handler;
}

}  // namespace

// No fork comes while a thread installs or looks up the handler.
void fork_locks::lock_handler() { handler_cell().mutex.lock(); }
void fork_locks::unlock_handler() { handler_cell().mutex.unlock(); }

EnvFilter LogHandler::env_filter() const {
  const std::string value = std::string("kestrova_srv=") + (debug ? "debug" : "info");
  ::setenv(kLogLevelVariable, value.c_str(), 1);
  return EnvFilter::from_env(kLogLevelVariable);
}

common::Result<std::shared_ptr<const LogHandler>, Error> LogHandler::install(LogHandler handler) {
  EnvFilter filter = handler.env_filter();
  auto appender = create_tracing_appender(handler.log_dir, handler.interval);
  if (!appender) return common::Err{appender.error()};
  auto& [writer, guard] = appender.value();
  auto subscriber = std::make_shared<LayeredSubscriber>(std::move(filter), handler.show_sources, writer);
  // The guard moves into the handler only after the subscriber holds the writer; if setting the
  // default fails, the handler and its guard are dropped on return.
  handler.tracing_guard.emplace(std::move(guard));
  KESTROVA_TRY(set_global_default(std::move(subscriber)));
  auto kept = keep_handler(std::move(handler));
  // The exit hook is registered once, by the single install that succeeds.
  if (kept) std::atexit(flush_at_exit);
  return kept;
}

common::Status<Error> setup_default_global_logging() {
  auto dir = default_directory();
  if (!dir) return common::Err{dir.error()};
  LogHandler handler;
  handler.log_dir = std::move(dir).value();
  handler.interval = LogFileInterval::Hourly;
  handler.debug = true;
  handler.show_sources = true;
  KESTROVA_TRY(LogHandler::install(std::move(handler)));
  return {};
}

common::Result<std::filesystem::path, Error> default_directory() {
  return default_directory(std::getenv("XDG_DATA_HOME"), home_directory());
}

common::Result<std::filesystem::path, Error> default_directory(const char* xdg_data_home,
                                                               const std::optional<std::filesystem::path>& home) {
  std::filesystem::path data_home;
  // A relative XDG_DATA_HOME is ignored: with HOME "/home/u" the result is
  // "/home/u/.local/share/Orvanta/logs".
  if (xdg_data_home != nullptr && std::filesystem::path(xdg_data_home).is_absolute())
    data_home = xdg_data_home;
  else if (home)
    data_home = *home / ".local" / "share";
  else
    return common::Err{Error(Error::Kind::NoDefaultDirectory)};
  return data_home / "Orvanta" / "logs";
}

std::shared_ptr<const LogHandler> installed_handler() {
  HandlerCell& cell = handler_cell();
  // The lock makes the lookup wait out an install and, through fork_locks, a fork in progress.
  std::lock_guard lock(cell.mutex);
  return cell.handler;
}

}  // namespace logging
