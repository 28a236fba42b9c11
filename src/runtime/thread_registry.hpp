// The dedicated threads of long loops (chunk writers, device board readers),
// kept so that the server can wait for them when it stops.
//
//   ThreadRegistry threads;
//   ThreadHandle writer = threads.spawn("writer", [stop, rx] { write_loop(*stop, rx); });
//   ...
//   stop->store(true);
//   auto report = threads.join_all(std::chrono::seconds(2));
//
// A thread that has not finished when `join_all`'s time limit passes is detached
// and reported (by name, in the returned report and in a WARN line of target
// "kestrova_srv::runtime"); it keeps running until its body returns. So a body
// must own what it uses (shared_ptr, copies of channel ends): never a reference to
// the registry, to the server or to anything on a caller's stack.
//
// A registry copied into a forked child holds threads that the child does not
// have: there it waits for none of them and lets them be (join_all reports
// nothing, destruction leaves them), and a spawn there starts it afresh with
// the child's thread alone.
//
// A ThreadHandle tells whether its thread has finished and lets a coroutine or a
// thread wait for that with a time limit, for example a controller that must not
// start a new writer before the previous one has closed its files.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"

namespace kestrova_srv::runtime {

class ThreadHandle {
 public:
  ThreadHandle() = default;  // no thread: finished

  const std::string& name() const { return name_; }

  bool finished() const { return ended_.senders_gone(); }

  // How many callers wait for the thread to finish right now.
  std::size_t waiters() const { return ended_.stats().waiting; }

  // Blocks the calling thread until the thread has finished (true) or `limit`
  // passed (false).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) const {
    if (!ended_) return true;
    auto outcome = ended_.recv_for(limit);
    return !outcome.ok() && outcome.error() == RecvError::Closed;
  }

  // Waits in a coroutine. Completion: void(RecvResult<std::monostate>), whose
  // error is Closed once the thread has finished, Timeout when `limit` passed
  // first, Cancelled on cancellation.
  template <class Rep, class Period, class Token>
  auto async_wait_for(std::chrono::duration<Rep, Period> limit, Token&& token) const {
    return ended_.async_receive_for(limit, std::forward<Token>(token));
  }

 private:
  friend class ThreadRegistry;
  ThreadHandle(std::string name, Receiver<std::monostate> ended) : name_(std::move(name)), ended_(std::move(ended)) {}

  std::string name_;
  Receiver<std::monostate> ended_;  // nothing is ever sent: it closes when the thread ends
};

struct JoinReport {
  std::size_t joined = 0;
  std::vector<std::string> detached;  // names of the threads still running at the limit
};

class ThreadRegistry {
 public:
  ThreadRegistry() = default;
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;
  // Joins what has finished and detaches the rest without waiting (and without
  // reporting): call join_all first to wait.
  ~ThreadRegistry();

  // Starts `body` on a new thread. Threads that finished earlier are joined here,
  // so the registry does not grow with every writer of a long session.
  ThreadHandle spawn(std::string name, std::function<void()> body);

  // Waits until every registered thread has finished or `limit` has passed,
  // joins the finished ones and detaches the others. The registry is empty
  // afterwards and can take new threads.
  JoinReport join_all(std::chrono::steady_clock::duration limit);

  // Threads registered and not yet joined or detached.
  std::size_t size() const;

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    ThreadHandle handle;
  };

  void reap_finished();
  // In a forked child, lets go of the parent's threads, untouched, and starts
  // afresh.
  void adopt_if_forked();

  // Replaced, never unlocked, in a forked child: a thread of the parent may
  // have held it when the process was copied.
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::list<Entry> entries_;
  pid_t owner_ = ::getpid();
};

}  // namespace kestrova_srv::runtime
