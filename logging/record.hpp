// One event on its way to the outputs: everything a line format may show,
// borrowed from the caller of `emit` for the duration of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace logging {

using Clock = std::chrono::system_clock;

struct Record {
  Clock::time_point time;
  Level level;
  std::string_view target;
  const Span* span;
  std::string_view message;
  std::span<const Field> fields;
  std::source_location location;
  std::uint64_t thread_id;
};

// The spans an event lies in, outermost first.
using SpanChain = std::vector<const Span::Data*>;
SpanChain span_chain(const Span& span);

// The kernel's id of the calling thread: the number that debuggers and `top` show.
std::uint64_t current_thread_id();

}  // namespace logging
