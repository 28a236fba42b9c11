/*
 * Builds the package worker's log lines: the answers' line limit shared by every loop, one DEBUG
 * line per answer, and WARN lines for bytes dropped by a cut event, a clear, or an unfinished
 * package at the stream's end. Each WARN line carries bytes_dropped and events_lost fields next to
 * its text, so the counts can be read without parsing the message.
 */
#include "workers/packager/log.hpp"

#include <string>
#include <utility>

#include "common/debug_text.hpp"

namespace kestrova_srv::workers::packager {

std::shared_ptr<logging::LineLimit> answer_line_limit(std::shared_ptr<logging::LineBudget> budget) {
  // The answers get the same line count and interval as requests, under the kind "answers". A null
  // budget leaves the limit to those alone.
  return std::make_shared<logging::LineLimit>(kLogTarget, "answers", logging::kRequestLines,
                                              logging::kRequestLineInterval, std::move(budget));
}

void log_answers(const logging::Span& span, const std::vector<std::vector<std::uint8_t>>& answers) {
  // Checking the level first means debug_bytes formats nothing when DEBUG is off.
  if (answers.empty() || !logging::enabled(logging::Level::Debug, kLogTarget)) return;
  for (const auto& answer : answers)
    logging::emit(logging::Level::Debug, kLogTarget, span, "Answer: " + common::debug_bytes(answer));
}

namespace {

std::string cut_event_text(const std::string& count, CutCause cause) {
  switch (cause) {
    case CutCause::Gap:
      return "Dropping " + count +
             " bytes of an event that a gap in the raw stream cut: the package in flight before the gap and "
             "what came after it up to the first stop word that ends a package (the chunks dropped in the gap "
             "are counted by the raw stream's own line)";
    case CutCause::FormatChange:
      // FormatChange falls through to the shorter text after the switch, which also serves any
      // value outside the enumerators.
      break;
  }
  return "Dropping " + count + " bytes of an event that a change of data format cut";
}

}  // namespace

void report_cut_event(const logging::Span& span, std::size_t bytes, CutCause cause) {
  const std::string count = std::to_string(bytes);
  // Each line reports exactly one lost event: the one whose package the cause cut.
  logging::emit(logging::Level::Warn, kLogTarget, span, cut_event_text(count, cause),
                {{"bytes_dropped", count}, {"events_lost", "1"}});
}

void report_clear(const logging::Span& span, std::size_t bytes, std::size_t events) {
  // The count is formatted once and used for both the message and the bytes_dropped field.
  const std::string count = std::to_string(bytes);
  logging::emit(logging::Level::Warn, kLogTarget, span,
                "Dropping " + count +
                    " bytes that a clear of the buffers threw away: the raw bytes queued for cutting, the package in "
                    "flight, and the rest of a stop word that the clear split, or of an event that it cut, when the "
                    "next bytes completed it",
                {{"bytes_dropped", count}, {"events_lost", std::to_string(events)}});
}

void report_unfinished(const logging::Span& span, std::string_view target, std::size_t bytes) {
  // Zero bytes means nothing was left unfinished, so no line is written.
  if (bytes == 0) return;
  // The target comes from the caller so that the Vembrel loop's line is logged under its own
  // target.
  logging::emit(logging::Level::Warn, target, span,
                "Dropping " + std::to_string(bytes) + " bytes of an unfinished package at the end of the stream",
                {{"bytes_dropped", std::to_string(bytes)}, {"events_lost", "1"}});
}

}  // namespace kestrova_srv::workers::packager
