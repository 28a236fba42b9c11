#include "logging/record.hpp"

#include <unistd.h>

#include <algorithm>

namespace logging {

SpanChain span_chain(const Span& span) {
  SpanChain chain;
  for (const Span::Data* s = span.data(); s != nullptr; s = s->parent.get()) chain.push_back(s);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::uint64_t current_thread_id() {
  thread_local const std::uint64_t id = static_cast<std::uint64_t>(::gettid());
  return id;
}

}  // namespace logging
