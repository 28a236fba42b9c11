/*
 * Names the levels and builds spans. A span's data is immutable, so giving a span another limit
 * makes new data.
 */
#include "logging/logging.hpp"

namespace logging {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "INFO";
}

Span::Span(std::string_view target, std::string_view name, std::vector<Field> fields, const Span& parent)
    : data_(std::make_shared<const Data>(Data{std::string(target), std::string(name), std::move(fields), parent.data_,
                                              parent.data_ ? parent.data_->limit : nullptr})) {}

// With no span and no limit, the result stays empty. With no span but a limit, it becomes a
// nameless span that only limits. Otherwise `limit` replaces the limit inherited from the parent.
Span Span::limited(std::shared_ptr<LineLimit> limit) const {
  Span span;
  if (data_)
    span.data_ =
        std::make_shared<const Data>(Data{data_->target, data_->name, data_->fields, data_->parent, std::move(limit)});
  else if (limit)
    span.data_ = std::make_shared<const Data>(Data{{}, {}, {}, nullptr, std::move(limit)});
  return span;
}

}  // namespace logging
