// The client side of a task-controller worker: sends numbered commands and waits
// for the reply that carries the same identifier.
//
//   auto link = make_worker_link<Command, Result>();
//   spawn the controller with link.commands and link.replies (see controller.hpp);
//   std::optional<Result> r = co_await link.client.request(Command{...});
//   auto outcome = link_result(std::move(r), error::WorkerLinkError::Package);  // the reply or the failure
//
// Copies of a handler are the same client: they share one table of parked
// replies. Any number of requests may wait at once, from any tasks.
//
// How a wait works. Every reply comes through the one reply channel, and a reply
// may belong to any waiting request, so at any time one waiting request (the
// reader) receives from the reply channel and passes each reply on: to the
// request that waits for it (through that request's one-shot slot), or, when no
// request waits for that identifier, into the table of parked replies. The other
// requests suspend on their slot until their reply comes, their time limit
// passes, or the reader leaves and hands the reading on to them. Nothing polls.
//
// What a request gets:
// - no receiver left on the command channel: empty at once;
// - no reply within the time limit (5 s unless the handler was made with another):
//   empty. The command is not withdrawn; the controller still carries it out, and
//   its late reply is parked for good, since nobody asks for that identifier again;
// - the reply channel closed (every reply sender gone): empty at once, since no
//   reply can come any more.
// A request that is cancelled (its task's cancellation) returns empty as well.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/result.hpp"
#include "error/worker_error.hpp"
#include "runtime/channel.hpp"
#include "workers/util/message.hpp"
#include "workers/util/request_id.hpp"

namespace kestrova_srv::workers {

inline constexpr std::chrono::seconds kRequestTimeout{5};

// A request's outcome as a value for the worker handle's callers: the reply, or
// the link failure of `worker` when there was none.
template <class R>
common::Result<R, error::WorkerLinkError> link_result(std::optional<R> reply, error::WorkerLinkError worker) {
  if (!reply) return common::Err{worker};
  return std::move(*reply);
}

template <class C, class R>
class WorkerResponseHandler {
 public:
  using Command = WorkerCommand<C>;
  using Response = WorkerResponse<R>;
  using Duration = std::chrono::steady_clock::duration;

  WorkerResponseHandler(runtime::Sender<Command> tx, runtime::Receiver<Response> rx, Duration timeout = kRequestTimeout)
      : shared_(std::make_shared<Shared>()), tx_(std::move(tx)), rx_(std::move(rx)), timeout_(timeout) {}

  // Sends `command` under the next process-wide identifier and waits for its
  // reply; empty when the link failed (see the top of this file). `origin`:
  // the span of the request it is sent for, if any.
  boost::asio::awaitable<std::optional<R>> request(C command, logging::Span origin = {}) const {
    // Everything the wait needs is copied into the coroutine: the handler object
    // itself may go while the request waits.
    return request_on(shared_, tx_, rx_, timeout_, std::move(command), std::move(origin));
  }

  Duration timeout() const { return timeout_; }

  // The parked replies; for tests and diagnostics.
  std::size_t parked() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->parked.size();
  }
  bool is_parked(RequestId id) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->parked.contains(id);
  }

  // "WorkerResponseHandler { responses: Parked { count: 0 }, tx: Sender { queued: 0 },
  // rx: Receiver { queued: 0 }, timeout: 5000ms }": every worker's form alike, the
  // time limit always in milliseconds.
  std::string debug() const {
    const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    return "WorkerResponseHandler { responses: Parked { count: " + std::to_string(parked()) +
           " }, tx: Sender { queued: " + std::to_string(tx_.stats().depth) +
           " }, rx: Receiver { queued: " + std::to_string(rx_.stats().depth) +
           " }, timeout: " + std::to_string(timeout_ms) + "ms }";
  }

 private:
  // What a waiting request's slot receives: its reply, or (empty) the turn to
  // read the reply channel.
  struct Note {
    std::optional<R> reply;
  };

  struct Shared {
    std::mutex mutex;  // held for one look-up, insertion or removal; never across a wait
    std::unordered_map<RequestId, R> parked;
    std::unordered_map<RequestId, runtime::Sender<Note>> waiting;  // each request's slot
    bool reading = false;                                          // a waiting request reads the reply channel
  };

  // One request's place among the waiting ones. Its destructor leaves cleanly
  // even when the coroutine is destroyed while suspended.
  class Waiter {
   public:
    Waiter(std::shared_ptr<Shared> shared, RequestId id) : shared_(std::move(shared)), id_(id) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (!entered_) return;
      // The request's coroutine is being destroyed mid-wait: a reply that reached
      // its slot is parked like any reply nobody waits for.
      if (auto late = leave()) {
        std::lock_guard lock(shared_->mutex);
        shared_->parked.insert_or_assign(id_, std::move(*late));
      }
    }

    // Takes a parked reply, or registers the slot (and takes up the reading when
    // nobody reads).
    std::optional<R> enter() {
      auto [tx, rx] = runtime::Channel<Note>::make();
      slot_ = std::move(rx);
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->parked.find(id_); it != shared_->parked.end()) {
        std::optional<R> reply(std::move(it->second));
        shared_->parked.erase(it);
        return reply;
      }
      shared_->waiting.insert_or_assign(id_, std::move(tx));
      entered_ = true;
      reader_ = !std::exchange(shared_->reading, true);
      return std::nullopt;
    }

    // Passes on a reply read off the channel that belongs to another request.
    void pass_on(RequestId id, R reply) {
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->waiting.find(id); it != shared_->waiting.end()) {
        it->second.send(Note{std::move(reply)});
        shared_->waiting.erase(it);  // one-shot
        return;
      }
      shared_->parked.insert_or_assign(id, std::move(reply));
    }

    // Leaves the waiting requests; returns a reply that reached the slot after the
    // last look, and hands the reading on if this request had it.
    std::optional<R> leave() {
      entered_ = false;
      std::optional<R> late;
      std::lock_guard lock(shared_->mutex);
      shared_->waiting.erase(id_);  // no note can arrive after this
      while (auto note = slot_.try_recv()) {
        if (note->reply)
          late = std::move(note->reply);
        else
          reader_ = true;
      }
      if (reader_) hand_on_reading();
      return late;
    }

    bool reader() const { return reader_; }
    void become_reader() { reader_ = true; }
    const runtime::Receiver<Note>& slot() const { return slot_; }

   private:
    void hand_on_reading() {  // lock held
      shared_->reading = false;
      reader_ = false;
      if (shared_->waiting.empty()) return;
      auto next = shared_->waiting.begin();
      next->second.send(Note{});
      shared_->reading = true;
    }

    std::shared_ptr<Shared> shared_;
    RequestId id_;
    runtime::Receiver<Note> slot_;
    bool entered_ = false;
    bool reader_ = false;
  };

  static boost::asio::awaitable<std::optional<R>> request_on(std::shared_ptr<Shared> shared,
                                                             runtime::Sender<Command> tx,
                                                             runtime::Receiver<Response> rx, Duration timeout,
                                                             C command, logging::Span origin) {
    const RequestId id = next_request_id();
    if (!tx.send(Command{id, std::move(command), std::move(origin)})) co_return std::nullopt;
    co_return co_await wait_for_reply(std::move(shared), std::move(rx), timeout, id);
  }

  static boost::asio::awaitable<std::optional<R>> wait_for_reply(std::shared_ptr<Shared> shared,
                                                                 runtime::Receiver<Response> rx, Duration timeout,
                                                                 RequestId id) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Waiter waiter(shared, id);
    if (auto parked = waiter.enter()) co_return parked;
    std::optional<R> reply;
    while (!reply) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      if (waiter.reader()) {
        auto next = co_await rx.async_receive_for(left, boost::asio::use_awaitable);
        if (!next) break;  // time limit, cancellation, or no reply can come any more
        auto [reply_id, result] = std::move(*next).unwrap();
        if (reply_id == id)
          reply.emplace(std::move(result));
        else
          waiter.pass_on(reply_id, std::move(result));
      } else {
        auto note = co_await waiter.slot().async_receive_for(left, boost::asio::use_awaitable);
        if (!note) break;
        if (note->reply)
          reply = std::move(note->reply);
        else
          waiter.become_reader();
      }
    }
    auto late = waiter.leave();
    if (!reply) reply = std::move(late);
    co_return reply;
  }

  std::shared_ptr<Shared> shared_;
  runtime::Sender<Command> tx_;
  runtime::Receiver<Response> rx_;
  Duration timeout_;
};

}  // namespace kestrova_srv::workers
