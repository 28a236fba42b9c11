// Logging across a fork. A forked child has only the thread that forked: the
// writer threads stay behind, and so does any thread that held one of
// logging's locks at the fork. Every process-wide lock of logging is held
// across each fork, so that the child finds it free and what it guards whole;
// each file output starts a writer of its own in the child, on the child's
// first line (non_blocking.hpp).
#pragma once

#include <sys/types.h>

namespace logging {

// This process's id, without a system call per use: a forked child sees its own.
pid_t this_process();

// The process-wide locks, taken before a fork in this order (the order in
// which they nest) and released after it in both processes. Each pair is
// defined beside its lock.
namespace fork_locks {

void lock_subscribers();  // dispatch.cpp: the attached subscribers
void unlock_subscribers();
void lock_handler();  // setup.cpp: the installed handler
void unlock_handler();
void lock_writers();  // non_blocking.cpp: a child's writers being started
void unlock_writers();
void lock_reserves();  // kept_free.cpp: the free space kept for the board's events
void unlock_reserves();

}  // namespace fork_locks

// record.cpp: the thread that forked goes on in the child under the child's id.
void forget_thread_id();

}  // namespace logging
