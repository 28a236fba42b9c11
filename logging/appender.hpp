// The log-file writer: rolling files behind a non-blocking queue.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <utility>

#include "common/result.hpp"
#include "logging/log_error.hpp"
#include "logging/non_blocking.hpp"
#include "logging/rolling_file.hpp"

namespace logging {

using Appender = std::pair<NonBlocking, WorkerGuard>;

// Files "proc <pid>.<date and hour>" in `dir`, created when missing; a forked
// child writes files of its own, named with its own id, from its first line.
// The files leave the free space kept for the board's events on their file
// system (kept_free.hpp): lines beyond it are dropped, and counted in the
// next line written.
// InvalidDirectory when the folder cannot be created or the first file opened.
common::Result<Appender, Error> create_tracing_appender(const std::filesystem::path& dir, LogFileInterval interval);

// What tests replace: the queue size, the process id and the clock that names
// the first file.
struct AppenderOptions {
  std::size_t capacity = kQueueCapacity;
  long pid = 0;  // 0: the id of the process that writes
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

common::Result<Appender, Error> create_tracing_appender(const std::filesystem::path& dir, LogFileInterval interval,
                                                        const AppenderOptions& options);

}  // namespace logging
