// The two line formats. Console lines are compact and meant for a person at a
// terminal: spans by name only, the source location and thread, no target.
// File lines are complete: every span with its fields, and the target, but no
// source location. Timestamps are UTC.
#pragma once

#include <string>
#include <string_view>

#include "logging/record.hpp"

namespace logging {

// "2024-03-09T13:05:07.123456Z"
void append_timestamp(std::string& out, Clock::time_point time);

// `show_sources` adds the thread id and the source file and line.
std::string format_console(const Record& record, const SpanChain& spans, bool show_sources);
std::string format_file(const Record& record, const SpanChain& spans);

// A file line without its timestamp and line end.
void append_file_body(std::string& out, const Record& record, const SpanChain& spans);

// A source file name relative to the project root when it lies inside it.
std::string_view source_path(std::string_view file);

}  // namespace logging
