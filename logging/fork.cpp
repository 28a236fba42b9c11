/*
 * Keeps logging usable across fork: handlers registered at load take every process-wide logging
 * lock before a fork and release them in both processes. The child also records its own process id
 * and forgets its thread id.
 */
#include "logging/fork.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace logging {
namespace {

// Caches getpid for this_process; the child's fork handler overwrites it.
std::atomic<pid_t> known_pid{0};  // 0: not asked yet

// Taken in nesting order so that a thread holding an outer lock and waiting for an inner one
// cannot deadlock against this.
void before_fork() {
  fork_locks::lock_subscribers();
  fork_locks::lock_handler();
  fork_locks::lock_writers();
  fork_locks::lock_reserves();
}

// Released in reverse order of taking.
void after_fork_in_parent() {
  fork_locks::unlock_reserves();
  fork_locks::unlock_writers();
  fork_locks::unlock_handler();
  fork_locks::unlock_subscribers();
}

void after_fork_in_child() {
  // The pid is set before the locks are freed, so the child's first line already names the child.
  known_pid.store(::getpid(), std::memory_order_relaxed);
  forget_thread_id();
  fork_locks::unlock_reserves();
  fork_locks::unlock_writers();
  fork_locks::unlock_handler();
  fork_locks::unlock_subscribers();
}

// Registered when the library is loaded, before any of its threads can log or
// fork.
[[maybe_unused]] const bool fork_handlers_registered =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

pid_t this_process() {
  const pid_t known = known_pid.load(std::memory_order_relaxed);
  if (known != 0) return known;
  const pid_t pid = ::getpid();
  // Racing first calls store the same pid, so relaxed order is enough.
  known_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace logging
