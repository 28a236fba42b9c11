/*
 * Builds outermost-first chains of named spans and caches each thread's kernel id.
 */
#include "logging/record.hpp"

#include <unistd.h>

#include <algorithm>

#include "logging/fork.hpp"

namespace logging {

SpanChain span_chain(const Span& span) {
  SpanChain chain;
  for (const Span::Data* s = span.data(); s != nullptr; s = s->parent.get())
    if (!s->name.empty()) chain.push_back(s);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

namespace {

thread_local std::uint64_t known_thread_id = 0;  // 0: not asked yet

}  // namespace

std::uint64_t current_thread_id() {
  // Zero means not yet asked, so gettid runs once per thread until forget_thread_id clears the
  // cache.
  if (known_thread_id == 0) known_thread_id = static_cast<std::uint64_t>(::gettid());
  return known_thread_id;
}

void forget_thread_id() { known_thread_id = 0; }

}  // namespace logging
