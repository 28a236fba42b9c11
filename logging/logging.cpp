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
    : data_(
          std::make_shared<const Data>(Data{std::string(target), std::string(name), std::move(fields), parent.data_})) {
}

}  // namespace logging
