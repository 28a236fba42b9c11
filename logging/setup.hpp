// The process-wide log set-up: compact lines on standard output and full lines
// in rolling files, both behind one level filter read from `_LOG_LEVEL`.
// Installed at most once per process and never torn down.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "logging/appender.hpp"
#include "logging/env_filter.hpp"
#include "logging/log_error.hpp"
#include "logging/rolling_file.hpp"

namespace logging {

struct LogHandler {
  std::filesystem::path log_dir;
  LogFileInterval interval = LogFileInterval::Hourly;
  bool debug = false;         // true lets DEBUG events through
  bool show_sources = false;  // console lines with thread id and source location
  std::optional<WorkerGuard> tracing_guard;

  // AlreadyInstalled when a set-up exists (this library's or another's): the
  // one in place stays untouched and the writer made here is dropped again.
  static common::Result<std::shared_ptr<const LogHandler>, Error> install(LogHandler handler);

  // Writes `_LOG_LEVEL` ("kestrova_srv=debug" or "kestrova_srv=info",
  // whatever it held before) and builds the filter from it.
  EnvFilter env_filter() const;
};

inline constexpr const char* kLogLevelVariable = "_LOG_LEVEL";

// Hourly files under `default_directory`, DEBUG and sources on.
common::Status<Error> setup_default_global_logging();

// "<data home>/Orvanta/logs", where the data home is XDG_DATA_HOME when it is
// an absolute path, else "~/.local/share". Creates nothing.
common::Result<std::filesystem::path, Error> default_directory();
common::Result<std::filesystem::path, Error> default_directory(const char* xdg_data_home,
                                                               const std::optional<std::filesystem::path>& home);

// The installed handler; empty before the first successful install.
std::shared_ptr<const LogHandler> installed_handler();

}  // namespace logging
