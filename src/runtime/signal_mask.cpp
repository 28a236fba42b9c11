#include "runtime/signal_mask.hpp"

#include <pthread.h>

#include <initializer_list>

namespace kestrova_srv::runtime {

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t blocked;
  sigfillset(&blocked);
  // A fault's signal belongs to the faulting thread and cannot wait: left alone.
  for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, synchronous);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace kestrova_srv::runtime
