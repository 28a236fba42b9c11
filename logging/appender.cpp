#include "logging/appender.hpp"

#include <sys/types.h>

#include <memory>

#include "logging/fork.hpp"
#include "logging/reserve_gate.hpp"

namespace logging {

common::Result<Appender, Error> create_tracing_appender(const std::filesystem::path& dir, LogFileInterval interval) {
  return create_tracing_appender(dir, interval, AppenderOptions{});
}

namespace {

// The files of the process that writes. A fixed id names those of the process
// that made the appender only: a forked child names its own with its own id.
SinkMaker rolling_file_sink(const std::filesystem::path& dir, LogFileInterval interval,
                            const AppenderOptions& options) {
  return [dir, interval, options, maker = this_process()]() -> common::Result<LineSink, std::error_code> {
    const pid_t pid = this_process();
    const long named = options.pid != 0 && pid == maker ? options.pid : static_cast<long>(pid);
    auto opened = RollingFile::open(dir, log_file_prefix(named), interval, options.now());
    if (!opened) return common::Err{opened.error()};
    // Only the writer thread touches the file and its gate; the sink has to be copyable.
    auto file = std::make_shared<RollingFile>(std::move(opened).value());
    auto gate = std::make_shared<ReserveGate>();
    return LineSink([file, gate](std::span<const QueuedLine> lines) {
      gate->write(*file, lines, ReserveGate::Clock::now());
      file->flush();
    });
  };
}

}  // namespace

common::Result<Appender, Error> create_tracing_appender(const std::filesystem::path& dir, LogFileInterval interval,
                                                        const AppenderOptions& options) {
  auto writer = make_non_blocking(rolling_file_sink(dir, interval, options), options.capacity);
  if (!writer) return common::Err{Error::invalid_directory(writer.error())};
  return std::move(writer).value();
}

}  // namespace logging
