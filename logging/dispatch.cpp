#include "logging/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "logging/fork.hpp"
#include "logging/line_limit.hpp"

namespace logging {
namespace {

// Never destroyed: events may still be logged while static objects of other
// libraries are torn down at process exit.
std::atomic<Subscriber*> g_default{nullptr};
std::shared_ptr<Subscriber>* g_default_owner = nullptr;  // written once, by the winner of g_default

struct Attached {
  std::mutex mutex;
  std::vector<Subscriber*> list;
  std::atomic<std::size_t> count{0};
};

Attached& attached() {
  static auto* a = new Attached;
  return *a;
}

}  // namespace

// No fork comes while a thread delivers to the attached subscribers or changes
// their list.
void fork_locks::lock_subscribers() { attached().mutex.lock(); }
void fork_locks::unlock_subscribers() { attached().mutex.unlock(); }

namespace {

bool any_attached() { return attached().count.load(std::memory_order_acquire) > 0; }

void deliver_to_attached(const Record& record) {
  Attached& a = attached();
  std::lock_guard lock(a.mutex);
  for (Subscriber* s : a.list) {
    if (s->enabled(record.level, record.target)) s->event(record);
  }
}

bool attached_enabled(Level level, std::string_view target) {
  if (!any_attached()) return false;
  Attached& a = attached();
  std::lock_guard lock(a.mutex);
  return std::any_of(a.list.begin(), a.list.end(), [&](const Subscriber* s) { return s->enabled(level, target); });
}

}  // namespace

common::Status<Error> set_global_default(std::shared_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  if (!g_default.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel))
    return common::Err{Error(Error::Kind::AlreadyInstalled)};
  // The default lives for the rest of the process.
  g_default_owner = new std::shared_ptr<Subscriber>(std::move(subscriber));
  return {};
}

bool global_default_installed() { return g_default.load(std::memory_order_acquire) != nullptr; }

void attach(Subscriber* subscriber) {
  Attached& a = attached();
  std::lock_guard lock(a.mutex);
  a.list.push_back(subscriber);
  a.count.store(a.list.size(), std::memory_order_release);
}

void detach(Subscriber* subscriber) {
  Attached& a = attached();
  std::lock_guard lock(a.mutex);
  std::erase(a.list, subscriber);
  a.count.store(a.list.size(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  const Subscriber* d = g_default.load(std::memory_order_acquire);
  if (d != nullptr && d->enabled(level, target)) return true;
  return attached_enabled(level, target);
}

void emit(Level level, std::string_view target, const Span& span, std::string_view message,
          std::initializer_list<Field> fields, std::source_location location) {
  Subscriber* d = g_default.load(std::memory_order_acquire);
  const bool to_default = d != nullptr && d->enabled(level, target);
  if (!to_default && !any_attached()) return;
  // Whoever logs never sees a logging failure (allocation, formatting).
  try {
    if (LineLimit* limit = span.limit();
        limit != nullptr &&
        !limit->admit(level, message, line_size(target, span, message, {fields.begin(), fields.size()}), location))
      return;
    const Record record{Clock::now(),       level, target, &span, message, {fields.begin(), fields.size()}, location,
                        current_thread_id()};
    if (to_default) d->event(record);
    deliver_to_attached(record);
  } catch (...) {
  }
}

}  // namespace logging
