#include "logging/appender.hpp"

#include <unistd.h>

#include <memory>

namespace logging {

common::Result<Appender, Error> create_tracing_appender(const std::filesystem::path& dir, LogFileInterval interval) {
  return create_tracing_appender(dir, interval, AppenderOptions{});
}

common::Result<Appender, Error> create_tracing_appender(const std::filesystem::path& dir, LogFileInterval interval,
                                                        const AppenderOptions& options) {
  const long pid = options.pid != 0 ? options.pid : static_cast<long>(::getpid());
  auto opened = RollingFile::open(dir, log_file_prefix(pid), interval, options.now());
  if (!opened) return common::Err{Error::invalid_directory(opened.error())};
  // Only the writer thread touches the file; the sink has to be copyable.
  auto file = std::make_shared<RollingFile>(std::move(opened).value());
  auto writer = make_non_blocking(
      [file](std::span<const QueuedLine> lines) {
        for (const QueuedLine& line : lines) file->write(line.text, line.time);
        file->flush();
      },
      options.capacity);
  if (!writer) return common::Err{Error::invalid_directory(writer.error())};
  return std::move(writer).value();
}

}  // namespace logging
