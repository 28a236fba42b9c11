/*
 * Keeps every logging event in memory as a CapturedEvent and answers queries over the stored
 * events. Capture::event copies the record's level, target, message, fields and location, turns
 * each span of the chain into a CapturedSpan, and formats the file line with append_file_body. It
 * takes the mutex only to append. Each accessor copies under the same mutex, so a reader gets a
 * snapshot while other threads may still log.
 */
#include "testsupport/log_capture.hpp"

#include <algorithm>

#include "logging/line_format.hpp"

namespace logging {

// Answers the first field with that name, so later duplicates are never seen; nullopt when no
// field has it.
std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

bool CapturedEvent::in_span(std::string_view name) const {
  return std::any_of(spans.begin(), spans.end(), [&](const CapturedSpan& s) { return s.name == name; });
}

void Capture::event(const Record& record) {
  // The record's span is dereferenced, so every record reaching a Capture must carry one.
  const SpanChain chain = span_chain(*record.span);
  CapturedEvent e{record.level,
                  std::string(record.target),
                  std::string(record.message),
                  std::vector<Field>(record.fields.begin(), record.fields.end()),
                  {},
                  {},
                  record.location};
  for (const Span::Data* s : chain) e.spans.push_back({s->target, s->name, s->fields});
  // Formatting happens before the lock, so concurrent events do not wait on each other's
  // formatting.
  append_file_body(e.line, record, chain);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const CapturedEvent& e : events_) out.push_back(e.line);
  return out;
}

std::vector<std::string> Capture::errors() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const CapturedEvent& e : events_) {
    if (e.level != Level::Error) continue;
    // An ERROR event without an "error" field adds nothing, so the list can be shorter than the
    // number of ERROR events.
    if (auto error = e.field("error")) out.push_back(std::move(*error));
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace logging
