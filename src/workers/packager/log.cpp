#include "workers/packager/log.hpp"

#include "common/debug_text.hpp"

namespace kestrova_srv::workers::packager {

void log_answers(const logging::Span& span, const std::vector<std::vector<std::uint8_t>>& answers) {
  if (answers.empty() || !logging::enabled(logging::Level::Debug, kLogTarget)) return;
  for (const auto& answer : answers)
    logging::emit(logging::Level::Debug, kLogTarget, span, "Answer: " + common::debug_bytes(answer));
}

}  // namespace kestrova_srv::workers::packager
