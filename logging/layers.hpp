// The installed subscriber: one level filter in front of the console output
// and the file output.
#pragma once

#include <functional>
#include <string_view>

#include "logging/dispatch.hpp"
#include "logging/env_filter.hpp"
#include "logging/non_blocking.hpp"

namespace logging {

using ConsoleWriter = std::function<void(std::string_view line)>;

// Writes straight to standard output, one write per line so that lines of
// different threads never interleave.
void write_stdout(std::string_view line);

class LayeredSubscriber : public Subscriber {
 public:
  LayeredSubscriber(EnvFilter filter, bool show_sources, NonBlocking file, ConsoleWriter console = write_stdout)
      : filter_(std::move(filter)), show_sources_(show_sources), file_(std::move(file)), console_(std::move(console)) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void event(const Record& record) override;

 private:
  EnvFilter filter_;
  bool show_sources_;
  NonBlocking file_;
  ConsoleWriter console_;
};

}  // namespace logging
