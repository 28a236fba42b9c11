// Keeping the process's asynchronous signals (Ctrl+C, termination requests, the
// user signals) off the library's own threads.
//
// The kernel hands a signal sent to the process to any thread that does not
// block it. Landing on one of ours, it would run the host program's handler
// there, while the thread that acts on it sleeps on: Python, for one, handles
// signals only in its main thread, and only wakes when a signal interrupts that
// thread's own wait.
//
//   {
//     common::AsyncSignalsBlocked blocked;   // threads started here inherit the mask
//     threads.emplace_back(run);
//   }                                         // the calling thread's mask is back
#pragma once

#include <signal.h>

namespace common {

class AsyncSignalsBlocked {
 public:
  // Blocks every signal except the synchronous ones (faults, traps, aborts)
  // in the calling thread.
  AsyncSignalsBlocked();
  // Restores the calling thread's mask.
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace common
