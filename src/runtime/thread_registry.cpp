/*
 * Runs named bodies on std::threads that signal their end by dropping the only sender of a
 * channel, so a ThreadHandle sees the channel close. Entries sit in a list guarded by a heap
 * mutex. spawn reaps finished entries, and join_all waits on each handle against one shared
 * deadline, joining or detaching. Each public method first compares the recorded pid: in a forked
 * child the parent's list is moved to a never-freed heap list and its mutex is released unlocked.
 */
#include "runtime/thread_registry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "common/exception_text.hpp"
#include "logging/logging.hpp"
#include "runtime/log.hpp"

namespace kestrova_srv::runtime {

namespace {

void name_thread(const std::string& name) {
  // The kernel keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void report_escape(const std::string& name, const std::exception_ptr& failure) {
  logging::emit(logging::Level::Error, kLogTarget, logging::Span(), "Thread ended with an exception",
                {{"thread", name}, {"error", common::exception_text(failure)}});
}

}  // namespace

ThreadRegistry::~ThreadRegistry() {
  if (owner_ != ::getpid()) {
    // The parent's threads and lock: a std::thread may be neither joined nor
    // destroyed here, and the lock may be held for good.
    (void)new std::list<Entry>(std::move(entries_));
    (void)mutex_.release();
    return;
  }
  std::lock_guard lock(*mutex_);
  for (Entry& entry : entries_) {
    // finished() turns true only at the lambda's last statement, so this join waits just for the
    // lambda to unwind.
    if (entry.handle.finished())
      entry.thread.join();
    else
      entry.thread.detach();
  }
}

ThreadHandle ThreadRegistry::spawn(std::string name, std::function<void()> body) {
  adopt_if_forked();
  reap_finished();
  // The sender moves into the thread; its reset is the only end signal the handle ever gets.
  auto [end_tx, end_rx] = Channel<std::monostate>::make();
  ThreadHandle handle(name, std::move(end_rx));
  // The thread owns everything it touches: it may outlive the registry.
  std::thread thread([name, body = std::move(body), end = std::move(end_tx)]() mutable {
    name_thread(name);
    try {
      body();
    } catch (...) {
      report_escape(name, std::current_exception());
    }
    body = nullptr;  // what the body captured goes before the end is signalled
    end.reset();
  });
  std::lock_guard lock(*mutex_);
  entries_.push_back(Entry{std::move(name), std::move(thread), handle});
  return handle;
}

JoinReport ThreadRegistry::join_all(std::chrono::steady_clock::duration limit) {
  adopt_if_forked();
  std::list<Entry> entries;
  {
    std::lock_guard lock(*mutex_);
    // Swapping lets waits run without the lock; threads spawned meanwhile land in the fresh list
    // and are not waited for.
    entries.swap(entries_);
  }
  // One deadline for all: with limit 20ms and a first thread taking 15ms, the second gets 5ms; the
  // clamp makes later waits mere polls.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  JoinReport report;
  for (Entry& entry : entries) {
    const auto left =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (entry.handle.wait_for(left)) {
      entry.thread.join();
      ++report.joined;
      continue;
    }
    entry.thread.detach();
    report.detached.push_back(entry.name);
    logging::emit(logging::Level::Warn, kLogTarget, logging::Span(), "Thread did not end in time and was detached",
                  {{"thread", entry.name}});
  }
  return report;
}

std::size_t ThreadRegistry::size() const {
  // The list and lock still belong to the parent, so the count is reported as zero without
  // locking.
  if (owner_ != ::getpid()) return 0;
  std::lock_guard lock(*mutex_);
  return entries_.size();
}

void ThreadRegistry::adopt_if_forked() {
  if (owner_ == ::getpid()) return;
  (void)new std::list<Entry>(std::move(entries_));
  (void)mutex_.release();
  mutex_ = std::make_unique<std::mutex>();
  owner_ = ::getpid();
}

void ThreadRegistry::reap_finished() {
  std::list<Entry> finished;
  {
    std::lock_guard lock(*mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Taken before the splice, which moves `it` into `finished`.
      auto next = std::next(it);
      if (it->handle.finished()) finished.splice(finished.end(), entries_, it);
      it = next;
    }
  }
  for (Entry& entry : finished) entry.thread.join();
}

}  // namespace kestrova_srv::runtime
