#include "logging/layers.hpp"

#include <unistd.h>

#include "logging/fd_write.hpp"
#include "logging/line_format.hpp"

namespace logging {

void write_stdout(std::string_view line) { write_all(STDOUT_FILENO, line); }

void LayeredSubscriber::event(const Record& record) {
  // Spans are INFO spans: those of targets the filter drops do not show.
  SpanChain spans = span_chain(*record.span);
  std::erase_if(spans, [&](const Span::Data* s) { return !filter_.enabled(Level::Info, s->target); });
  console_(format_console(record, spans, show_sources_));
  file_.write(format_file(record, spans), record.time);
}

}  // namespace logging
