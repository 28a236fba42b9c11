/*
 * Formats a record and its span chain as a console or file line, appending into one string that is
 * reserved once. Both formats start with the UTC timestamp and a right-aligned level. The console
 * shows span names only and, when asked, the thread and source. The file body puts each span's
 * fields in braces and adds the target. The helpers add their own leading spaces, so an empty
 * message adds nothing.
 */
#include "logging/line_format.hpp"

#include <fmt/format.h>

#include <iterator>

namespace logging {
namespace {

void append_level(std::string& out, Level level) {
  // Five columns, right-aligned, so "INFO" and "WARN" line up with "ERROR" and "DEBUG".
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(level));
}

// name=value pairs, each after one space, or space-separated when `leading` is false.
void append_fields(std::string& out, std::span<const Field> fields, bool leading = true) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // With `leading` false the first pair gets no space before it, as inside a span's braces: a=1
    // b=2.
    if (leading || i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}={}", fields[i].name, fields[i].value);
  }
}

void append_message(std::string& out, std::string_view message) {
  if (message.empty()) return;
  out += ' ';
  out += message;
}

}  // namespace

void append_timestamp(std::string& out, Clock::time_point time) {
  using namespace std::chrono;
  // The time is cut to whole microseconds, then split into the calendar day and the time since
  // midnight, which hh_mm_ss breaks into hours, minutes, seconds and a microsecond remainder.
  const auto us = floor<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                 hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string_view source_path(std::string_view file) {
#ifdef KESTROVA_SOURCE_ROOT
  constexpr std::string_view root = KESTROVA_SOURCE_ROOT;
  if (file.starts_with(root)) file.remove_prefix(root.size());
#endif
  return file;
}

std::string format_console(const Record& record, const SpanChain& spans, bool show_sources) {
  std::string out;
  out.reserve(160);
  append_timestamp(out, record.time);
  out += ' ';
  append_level(out, record.level);
  if (show_sources) fmt::format_to(std::back_inserter(out), " ThreadId({})", record.thread_id);
  if (!spans.empty()) {
    out += ' ';
    for (const Span::Data* s : spans) {
      out += s->name;
      out += ':';
    }
  }
  if (show_sources)
    fmt::format_to(std::back_inserter(out), " {}:{}:", source_path(record.location.file_name()),
                   record.location.line());
  append_message(out, record.message);
  append_fields(out, record.fields);
  // Span fields follow the event's own fields, flattened, with no span names or braces.
  for (const Span::Data* s : spans) append_fields(out, s->fields);
  out += '\n';
  return out;
}

void append_file_body(std::string& out, const Record& record, const SpanChain& spans) {
  append_level(out, record.level);
  if (!spans.empty()) {
    out += ' ';
    for (const Span::Data* s : spans) {
      out += s->name;
      // A span without fields is shown by name alone, as in req{id=7}:poll:.
      if (!s->fields.empty()) {
        out += '{';
        append_fields(out, s->fields, false);
        out += '}';
      }
      out += ':';
    }
  }
  out += ' ';
  out += record.target;
  out += ':';
  append_message(out, record.message);
  append_fields(out, record.fields);
}

std::string format_file(const Record& record, const SpanChain& spans) {
  std::string out;
  out.reserve(160);
  append_timestamp(out, record.time);
  out += ' ';
  append_file_body(out, record, spans);
  out += '\n';
  return out;
}

}  // namespace logging
