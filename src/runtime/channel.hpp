// Channel<T>: the unbounded multi-producer, multi-consumer queue between the
// server's tasks and threads.
//
//   auto [tx, rx] = Channel<Bytes>::make();
//   tx.send(chunk);                                            // never waits
//   auto item = co_await rx.async_receive(asio::use_awaitable);           // coroutine
//   auto item = co_await rx.async_receive_for(5ms, asio::use_awaitable);  // with a limit
//   auto item = rx.recv_for(5ms);                              // plain thread
//   auto item = rx.recv(stop_token);                           // plain thread, until a stop request
//   std::deque<Bytes> batch; rx.drain_all(batch);              // everything queued at once
//   rx.drain_up_to(batch, 3);                                  // the oldest three at most
//
// Ends. `Sender` and `Receiver` are copyable RAII ends; the channel counts them.
// A send fails (returns false) only when every receiver is gone; the items still
// queued then are destroyed. A receive reports `Closed` only when the channel is
// empty and every sender is gone: what was sent before the last sender went is
// still received. Each item is received by exactly one receiver.
//
// Asynchronous receives. The completion is `void(RecvResult<T>)` (an item, or
// `Closed`, `Timeout`, `Cancelled`); errors are values, so `use_awaitable` never
// throws for them. The completion is always posted to the handler's associated
// executor, never run inside the initiating call or inside a sender's call.
// Waiting receives are served in the order they started. A receive honours the
// per-operation cancellation slot of its handler (any cancellation type); as with
// every Asio operation, the signal must be emitted on the handler's executor (the
// task's strand: see TaskHandle). A pending receive counts as work of its
// executor's context, like a socket read: `io_context::run()` does not return
// while a coroutine waits on a channel; drop the senders, cancel the task or stop
// the context.
//
// Nothing is lost to a race. An item handed to a waiting receive belongs to it
// only once its completion runs. If the receive is cancelled before that, the item
// goes back to the front of the queue (or to the next waiting receive), so a
// cancelled receive never consumes an item and the order of the items is kept.
// `async_receive_for` decides between item and time-out under the channel's lock:
// an item already handed over wins over a timer that fires at the same moment.
// Prefer it to `async_receive(...) || timer.async_wait(...)`: in that composition
// an item that completes the receive after the timer has won is dropped by the
// composition itself, where the channel cannot take it back.
//
// Context lifetime. A channel may outlive the io_context of a coroutine that waits
// on it: when that context is destroyed, its pending receives are dropped (the
// coroutine frames are destroyed, as Asio does with its own pending operations) and
// an item already handed to one of them goes back to the front of the queue. The
// channel and its other ends stay usable. See runtime/parked_handler.hpp.
//
// The handler must have an associated executor (use_awaitable has one; bind one
// to a plain callback with bind_executor).
//
// Plain threads. `recv_for` and `recv` block on a condition variable; they are
// woken by a send, by the last sender going, by a stop request on the
// `std::stop_token` they were given and by their time limit, if any. When coroutines and threads wait
// on the same channel at once, a sent item goes to a waiting coroutine first.
//
// Byte cap. `make(ChannelLimit)` bounds the memory that queued items (sent and
// not yet received) take, each counted at what it really costs: its
// `channel_item_cost`, payload and fixed overhead, so that many small items
// cannot take many times the cap. Past the cap a new item is dropped (the send
// still reports true: the receivers exist), counted in `stats().dropped` and
// reported by WARN lines, at most one per second, each naming the channel and
// the drops since the previous line: the items ("dropped"), the bytes they
// carried ("bytes_dropped", their `channel_item_bytes`) and, for items that
// hold whole events (`channel_item_events`), the events lost with them
// ("events_lost"). Each drop is in exactly one line, and a dropped item never
// enters the queue, so whoever counts what it takes from the queue never
// counts it again. The first drop after a quiet second is reported at once;
// the rest of a burst by the first send or receive (dropped or not) once the
// second has passed, or when the channel closes, whichever comes first: every
// drop is reported without a timer, and nothing wakes an idle channel. An item
// handed straight to a waiting receive is never dropped.
//
// Marks and gaps. A channel whose items make a stream (the raw stream) may
// carry marks among its items (`channel_item_is_mark`): a mark is never
// dropped, it passes the cap, whatever room is left, and costs what it costs
// in `stats().queued_bytes` as any item does. Its receivers can be told where
// items were dropped: with `ChannelLimit::gap_mark` set, the first item that
// passes after one or more drops, a mark included, is preceded by the item
// that gap_mark makes, which passes the cap as well. Only a send that passes
// after a drop makes one; any other send pays one branch for it, and only a
// send that would be dropped asks whether its item is a mark.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "runtime/item_cost.hpp"
#include "runtime/parked_handler.hpp"

namespace kestrova_srv::runtime {

// Why a receive gave no item.
enum class RecvError : std::uint8_t {
  Closed,     // the channel is empty and every sender is gone
  Timeout,    // the time limit passed with the channel empty
  Cancelled,  // the wait was cancelled through its cancellation slot
};

std::string_view debug_name(RecvError error);

template <class T>
using RecvResult = common::Result<T, RecvError>;

// What an item queued in a capped channel costs in memory, and the bytes it
// carries, which its drop loses. An item type sent over a capped channel has
// its own overloads, beside the type, where argument-dependent lookup finds
// them (the byte vector's, above, are declared before this concept, since its
// type's namespace is std).
template <class T>
concept ChannelCosted = requires(const T& item) {
  { channel_item_cost(item) } -> std::convertible_to<std::size_t>;
  { channel_item_bytes(item) } -> std::convertible_to<std::size_t>;
};

// An item that holds whole events: its drop loses them.
template <class T>
concept ChannelEventItem = requires(const T& item) {
  { channel_item_events(item) } -> std::convertible_to<std::size_t>;
};

// An item that may be a mark of a stream, which the cap never drops.
template <class T>
concept ChannelMarkItem = requires(const T& item) {
  { channel_item_is_mark(item) } -> std::convertible_to<bool>;
};

inline constexpr std::chrono::seconds kDropReportInterval{1};

// The byte cap of a channel. `target` is the log target of the WARN lines and
// `name` the channel's name in them; `report_interval` spaces the lines, as
// `now` tells the time (a test sets a clock of its own).
template <class T>
struct ChannelLimit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::string target;
  std::string name;
  std::chrono::steady_clock::duration report_interval = kDropReportInterval;
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
  // When set, the mark of a gap (see the top of this file).
  T (*gap_mark)() = nullptr;
};

// The cap the raw-stream and events channels use.
inline constexpr std::size_t kDataChannelCap = std::size_t{1} << 30;

// The cap of a channel whose items cost what channel_item_cost says.
template <ChannelCosted T = std::vector<std::uint8_t>>
ChannelLimit<T> byte_cap(std::size_t max_bytes, std::string target, std::string name) {
  return {max_bytes, std::move(target), std::move(name)};
}

struct ChannelStats {
  std::size_t depth = 0;         // items queued now
  std::size_t peak_depth = 0;    // the most items ever queued at once
  std::size_t queued_bytes = 0;  // what the queued items cost now; counted only with a byte cap
  std::uint64_t dropped = 0;     // items dropped at the byte cap
  std::size_t waiting = 0;       // receives waiting now, on coroutines and on threads
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// What a channel dropped since its previous WARN line.
struct DropCount {
  std::uint64_t since_last = 0;         // items
  std::uint64_t total = 0;              // items since the channel was made
  std::uint64_t bytes = 0;              // the bytes they carried
  std::optional<std::uint64_t> events;  // the events they held, for items that hold events
};

// Writes the rate-limited WARN line of a channel that drops items at its cap.
void report_drops(std::string_view target, std::string_view name, std::size_t max_bytes, const DropCount& count);

template <class T>
struct ChannelState;

// One asynchronous receive, as the channel sees it. Its handler is parked (see
// runtime/parked_handler.hpp) inside a Delivery that holds the wait. The fields
// below are guarded by the channel's mutex, except the timer, which is only
// touched on the handler's executor or while its context shuts down.
template <class T>
class ReceiveWait {
 public:
  enum class Phase : std::uint8_t {
    Starting,   // not yet admitted
    Queued,     // in the channel's list of waiting receives
    Offered,    // holds an item; its completion is posted and may still give it back
    Finished,   // holds an error; its completion is posted
    Done,       // its completion took the outcome
    Abandoned,  // its handler went unrun: the context is going
  };

  explicit ReceiveWait(std::shared_ptr<ChannelState<T>> channel) : channel_(std::move(channel)) {}

  // Cancellation from the slot: a queued wait ends as Cancelled, an offered item
  // goes back to the channel.
  void cancel();
  // The time limit of async_receive_for passed.
  void expire();
  // What the completion hands to the handler; on the handler's executor.
  RecvResult<T> take_outcome();
  // The handler went unrun (its context is going): leave the queue, give back an
  // offered item, and let go of the timer while the context's services exist.
  void abandon();
  // Stops the timer; on the handler's executor, as the completion runs.
  void disarm() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
  }

 private:
  friend struct ChannelState<T>;
  template <class U, class Handler>
  friend void start_receive(std::shared_ptr<ChannelState<U>>, Handler,
                            std::optional<std::chrono::steady_clock::duration>);

  // Posts the completion; when the context is going, the unrun handler's
  // destruction gives back what the wait holds instead.
  static void schedule(const std::shared_ptr<ReceiveWait>& wait) { wait->parked_->complete({}); }

  std::shared_ptr<ChannelState<T>> channel_;
  std::shared_ptr<ParkedHandler> parked_;  // set before the wait is admitted, never changed
  Phase phase_ = Phase::Starting;
  std::optional<T> item_;
  RecvError error_ = RecvError::Closed;
  typename std::list<std::shared_ptr<ReceiveWait>>::iterator position_;
  std::optional<boost::asio::steady_timer> timer_;
};

template <class T>
struct ChannelState {
  using Wait = ReceiveWait<T>;
  using WaitPtr = std::shared_ptr<Wait>;
  using Phase = typename Wait::Phase;

  explicit ChannelState(ChannelLimit<T> cap) : limit(std::move(cap)) {}

  // Only items with a cost can be capped (byte_cap requires one).
  bool capped() const {
    if constexpr (ChannelCosted<T>)
      return limit.max_bytes != std::numeric_limits<std::size_t>::max();
    else
      return false;
  }
  std::size_t bytes_of(const T& item) const {
    if constexpr (ChannelCosted<T>)
      return capped() ? channel_item_cost(item) : 0;
    else
      return 0;
  }

  void note_depth() { peak = std::max(peak, items.size()); }

  static bool is_mark(const T& item) {
    if constexpr (ChannelMarkItem<T>)
      return channel_item_is_mark(item);
    else
      return false;
  }

  T pop_front() {
    T item = std::move(items.front());
    items.pop_front();
    queued_bytes -= bytes_of(item);
    return item;
  }

  // Hands `item` to the first waiting receive; null when none waits. Lock held.
  WaitPtr offer_to_waiter(T& item) {
    if (waiters.empty()) return nullptr;
    WaitPtr wait = std::move(waiters.front());
    waiters.pop_front();
    wait->phase_ = Phase::Offered;
    wait->item_.emplace(std::move(item));
    return wait;
  }

  // Where an item given back went: a wait to schedule, or a thread to wake.
  struct GivenBack {
    WaitPtr wait;
    bool wake_thread = false;
  };

  // An item a receive did not take: to the next waiting receive, else to the
  // front of the queue. Lock held; finish with after_give_back once released.
  GivenBack give_back(T item) {
    if (WaitPtr wait = offer_to_waiter(item)) return {std::move(wait)};
    queued_bytes += bytes_of(item);
    items.push_front(std::move(item));
    note_depth();
    return {nullptr, thread_waiters > 0};
  }

  void after_give_back(GivenBack given) {
    if (given.wait) Wait::schedule(given.wait);
    if (given.wake_thread) ready.notify_one();
  }

  bool send(T item) {
    WaitPtr mark_wait;
    WaitPtr wait;
    bool notify = false;
    std::optional<DropCount> report;
    {
      std::lock_guard lock(mutex);
      if (receivers == 0) return false;
      // An item handed straight to a waiting receive is never dropped, nor a mark.
      const bool drop = waiters.empty() && capped() &&
                        bytes_of(item) > limit.max_bytes - std::min(queued_bytes, limit.max_bytes) && !is_mark(item);
      if (drop) {
        gap_pending = limit.gap_mark != nullptr;
        report = note_drop(item);
      } else {
        if (gap_pending) [[unlikely]] {
          gap_pending = false;
          mark_wait = place(limit.gap_mark(), notify);
        }
        wait = place(std::move(item), notify);
        report = due_report();
      }
    }
    if (mark_wait) Wait::schedule(mark_wait);
    if (wait) Wait::schedule(wait);
    if (notify) ready.notify_one();
    warn(report);
    return true;
  }

  // Hands `item` to the first waiting receive (which is returned), else queues
  // it, whatever the cap (the caller decided); `notify` is set when a thread
  // waits for it. Lock held.
  WaitPtr place(T item, bool& notify) {
    if (WaitPtr wait = offer_to_waiter(item)) return wait;
    queued_bytes += bytes_of(item);
    items.push_back(std::move(item));
    note_depth();
    notify = notify || thread_waiters > 0;
    return nullptr;
  }

  // Counts the drop of `item`; what to report when a WARN line is due. Lock held.
  std::optional<DropCount> note_drop(const T& item) {
    ++dropped;
    ++unreported;
    if constexpr (ChannelCosted<T>) unreported_bytes += channel_item_bytes(item);
    if constexpr (ChannelEventItem<T>) unreported_events += channel_item_events(item);
    return due_report();
  }

  // The drops not reported yet, which the next line reports. Lock held.
  DropCount take_unreported() {
    DropCount count{std::exchange(unreported, 0), dropped, std::exchange(unreported_bytes, 0), std::nullopt};
    if constexpr (ChannelEventItem<T>) count.events = std::exchange(unreported_events, 0);
    return count;
  }

  // The drops not reported yet, once the previous line is at least the report
  // interval old. Lock held; cheap while nothing is unreported.
  std::optional<DropCount> due_report() {
    if (unreported == 0) return std::nullopt;
    const auto now = limit.now();
    if (last_report && now - *last_report < limit.report_interval) return std::nullopt;
    last_report = now;
    return take_unreported();
  }

  // The channel closes: no drop comes after, so the rest is reported now. Lock held.
  std::optional<DropCount> last_report_due() {
    if (unreported == 0) return std::nullopt;
    return take_unreported();
  }

  // Outside the lock.
  void warn(const std::optional<DropCount>& count) const {
    if (count) report_drops(limit.target, limit.name, limit.max_bytes, *count);
  }

  // Admits a new receive: an item at once, Closed at once, or a place in the queue.
  // Lock held.
  void admit(const WaitPtr& wait) {
    if (!items.empty()) {
      wait->phase_ = Phase::Offered;
      wait->item_.emplace(pop_front());
    } else if (senders == 0) {
      wait->phase_ = Phase::Finished;
      wait->error_ = RecvError::Closed;
    } else {
      wait->phase_ = Phase::Queued;
      wait->position_ = waiters.insert(waiters.end(), wait);
    }
  }

  std::optional<T> try_recv() {
    std::optional<T> item;
    std::optional<DropCount> report;
    {
      std::lock_guard lock(mutex);
      report = due_report();
      if (!items.empty()) item.emplace(pop_front());
    }
    warn(report);
    return item;
  }

  std::size_t drain_up_to(std::deque<T>& out, std::size_t most) {
    std::size_t count = 0;
    std::optional<DropCount> report;
    {
      std::lock_guard lock(mutex);
      report = due_report();
      count = std::min(most, items.size());
      if (count < items.size()) {
        for (std::size_t i = 0; i < count; ++i) out.push_back(pop_front());
      } else {
        if (out.empty()) {
          out.swap(items);
        } else {
          std::move(items.begin(), items.end(), std::back_inserter(out));
          items.clear();
        }
        queued_bytes = 0;
      }
    }
    warn(report);
    return count;
  }

  // Without a limit, only an item, the last sender going or `stop` ends the wait.
  RecvResult<T> recv_until(std::optional<std::chrono::steady_clock::duration> limit_time, const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    const RecvError error = await_item(lock, limit_time, stop);
    const auto report = due_report();
    RecvResult<T> result = items.empty() ? RecvResult<T>(common::Err{error}) : RecvResult<T>(pop_front());
    lock.unlock();
    warn(report);
    return result;
  }

  // The same wait, leaving the item queued.
  common::Status<RecvError> wait_until_queued(std::optional<std::chrono::steady_clock::duration> limit_time,
                                              const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    const RecvError error = await_item(lock, limit_time, stop);
    if (!items.empty()) return {};
    return common::Err{error};
  }

  // Waits, with the lock held by `lock`, until an item is queued, the last
  // sender has gone, `stop` is requested or the limit has passed; why it would
  // end empty-handed.
  RecvError await_item(std::unique_lock<std::mutex>& lock,
                       std::optional<std::chrono::steady_clock::duration> limit_time, const std::stop_token& stop) {
    ++thread_waiters;
    const auto arrived = [&] { return !items.empty() || senders == 0; };
    if (limit_time) {
      // Far enough for "for ever", near enough not to overflow the clock.
      const auto capped = std::min<std::chrono::steady_clock::duration>(*limit_time, std::chrono::hours(24 * 365));
      const auto deadline = std::chrono::steady_clock::now() + capped;
      ready.wait_until(lock, stop, deadline, arrived);
    } else {
      ready.wait(lock, stop, arrived);
    }
    --thread_waiters;
    if (senders == 0) return RecvError::Closed;
    return stop.stop_requested() ? RecvError::Cancelled : RecvError::Timeout;
  }

  void add_end(std::size_t ChannelState::*count) {
    std::lock_guard lock(mutex);
    ++(this->*count);
  }

  void release_sender() {
    std::list<WaitPtr> closed;
    std::optional<DropCount> report;
    {
      std::lock_guard lock(mutex);
      if (--senders != 0) return;
      report = last_report_due();
      // Waiting receives exist only while the queue is empty: they all end now.
      closed.swap(waiters);
      for (auto& wait : closed) {
        wait->phase_ = Phase::Finished;
        wait->error_ = RecvError::Closed;
      }
    }
    ready.notify_all();
    for (auto& wait : closed) Wait::schedule(wait);
    warn(report);
  }

  void release_receiver() {
    std::deque<T> unreachable;  // destroyed outside the lock
    std::optional<DropCount> report;
    {
      std::lock_guard lock(mutex);
      if (--receivers != 0) return;
      unreachable.swap(items);
      queued_bytes = 0;
      report = last_report_due();
    }
    warn(report);
  }

  ChannelStats stats() const {
    std::lock_guard lock(mutex);
    return {items.size(), peak, queued_bytes, dropped, waiters.size() + thread_waiters};
  }

  mutable std::mutex mutex;
  // For receivers on plain threads; of the `_any` kind so that a stop request wakes them.
  std::condition_variable_any ready;
  std::deque<T> items;
  std::list<WaitPtr> waiters;  // waiting receives, oldest first; non-empty only while items is empty
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::size_t thread_waiters = 0;
  std::size_t peak = 0;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t unreported = 0;
  std::uint64_t unreported_bytes = 0;
  std::uint64_t unreported_events = 0;
  bool gap_pending = false;  // items were dropped since the last that passed
  std::optional<std::chrono::steady_clock::time_point> last_report;
  const ChannelLimit<T> limit;
};

template <class T>
void ReceiveWait<T>::cancel() {
  std::shared_ptr<ReceiveWait> self_to_schedule;
  typename ChannelState<T>::GivenBack given;
  {
    std::lock_guard lock(channel_->mutex);
    if (phase_ == Phase::Queued) {
      self_to_schedule = std::move(*position_);
      channel_->waiters.erase(position_);
      phase_ = Phase::Finished;
      error_ = RecvError::Cancelled;
    } else if (phase_ == Phase::Offered) {
      given = channel_->give_back(std::move(*item_));
      item_.reset();
      phase_ = Phase::Finished;  // the completion is already posted
      error_ = RecvError::Cancelled;
    } else {
      return;
    }
  }
  if (self_to_schedule) schedule(self_to_schedule);
  channel_->after_give_back(std::move(given));
}

template <class T>
void ReceiveWait<T>::expire() {
  std::shared_ptr<ReceiveWait> self;
  {
    std::lock_guard lock(channel_->mutex);
    if (phase_ != Phase::Queued) return;  // an item handed over wins over the timer
    self = std::move(*position_);
    channel_->waiters.erase(position_);
    phase_ = Phase::Finished;
    error_ = RecvError::Timeout;
  }
  schedule(self);
}

template <class T>
RecvResult<T> ReceiveWait<T>::take_outcome() {
  std::lock_guard lock(channel_->mutex);
  const Phase was = std::exchange(phase_, Phase::Done);
  if (was == Phase::Offered) {
    RecvResult<T> result(std::move(*item_));
    item_.reset();
    return result;
  }
  return common::Err{error_};
}

template <class T>
void ReceiveWait<T>::abandon() {
  std::shared_ptr<ReceiveWait> queued;  // released outside the lock
  typename ChannelState<T>::GivenBack given;
  {
    std::lock_guard lock(channel_->mutex);
    if (phase_ == Phase::Queued) {
      queued = std::move(*position_);
      channel_->waiters.erase(position_);
    } else if (phase_ == Phase::Offered) {
      given = channel_->give_back(std::move(*item_));
      item_.reset();
    }
    phase_ = Phase::Abandoned;
  }
  timer_.reset();
  channel_->after_give_back(std::move(given));
}

// Carries the outcome to the task on its executor. Destroyed unrun, it hands
// the wait's item back to the channel.
template <class T, class Handler>
class Delivery {
 public:
  using executor_type = boost::asio::associated_executor_t<Handler>;

  Delivery(Handler handler, std::shared_ptr<ReceiveWait<T>> wait)
      : handler_(std::move(handler)), wait_(std::move(wait)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (!wait_) return;
    clear_slot();
    wait_->abandon();
  }

  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler_); }

  void operator()(boost::system::error_code) {
    auto wait = std::move(wait_);
    RecvResult<T> outcome = wait->take_outcome();
    wait->disarm();
    clear_slot();
    std::move(handler_)(std::move(outcome));
  }

 private:
  // The slot belongs to the waiting task; the cancellation handler must not
  // outlive the wait.
  void clear_slot() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
  }

  Handler handler_;
  std::shared_ptr<ReceiveWait<T>> wait_;
};

struct NoExecutor {};
template <class Handler>
inline constexpr bool has_executor =
    !std::is_same_v<boost::asio::associated_executor_t<Handler, NoExecutor>, NoExecutor>;

template <class T, class Handler>
void start_receive(std::shared_ptr<ChannelState<T>> channel, Handler handler,
                   std::optional<std::chrono::steady_clock::duration> limit) {
  static_assert(has_executor<Handler>, "bind an executor to the handler: the completion is posted there");
  using Wait = ReceiveWait<T>;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
  auto wait = std::make_shared<Wait>(std::move(channel));
  wait->parked_ = ParkedHandler::park(Delivery<T, Handler>(std::move(handler), wait), ParkedHandler::Work::keep);
  bool queued = false;
  std::optional<DropCount> report;
  {
    std::lock_guard lock(wait->channel_->mutex);
    if (wait->phase_ != Wait::Phase::Starting) return;  // parked on a context that is going
    report = wait->channel_->due_report();
    wait->channel_->admit(wait);
    queued = wait->phase_ == Wait::Phase::Queued;
    // Armed under the lock: a sender on another thread may complete the wait as
    // soon as the lock is released, and the completion disarms both.
    if ((queued || wait->phase_ == Wait::Phase::Offered) && slot.is_connected()) {
      std::weak_ptr<Wait> weak = wait;
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->cancel();
      });
    }
    if (queued && limit) {
      std::weak_ptr<Wait> weak = wait;
      wait->timer_.emplace(executor, *limit);
      wait->timer_->async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto alive = weak.lock()) alive->expire();
      });
    }
  }
  if (!queued) Wait::schedule(wait);
  wait->channel_->warn(report);
}

}  // namespace detail

// The sending end. Copies count as further senders; a moved-from or
// default-constructed Sender is no end at all (its sends fail).
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_end(&detail::ChannelState<T>::senders);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item` (or hands it to a waiting receive). False only when every
  // receiver is gone; the item is then destroyed.
  bool send(T item) const { return state_ && state_->send(std::move(item)); }

  bool receivers_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

  ChannelStats stats() const { return state_ ? state_->stats() : ChannelStats{}; }

  // Lets go of this end now, as its destruction would.
  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->release_sender();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Copies count as further receivers; a moved-from or
// default-constructed Receiver is no end at all (it reports Closed).
//
// A Receiver must outlive its pending asynchronous receives only in this sense:
// while it is the last receiver, its destruction makes sends fail, so a pending
// receive would then wait for the senders to go.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->add_end(&detail::ChannelState<T>::receivers);
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) *this = Receiver(other);
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The oldest queued item, if any; never waits.
  std::optional<T> try_recv() const { return state_ ? state_->try_recv() : std::nullopt; }

  // Moves every queued item to the back of `out` at once (a swap when `out` is
  // empty); returns how many were moved.
  std::size_t drain_all(std::deque<T>& out) const { return drain_up_to(out, std::numeric_limits<std::size_t>::max()); }
  // The same for the oldest `most` items at most.
  std::size_t drain_up_to(std::deque<T>& out, std::size_t most) const {
    return state_ ? state_->drain_up_to(out, most) : 0;
  }
  std::deque<T> drain_all() const {
    std::deque<T> out;
    drain_all(out);
    return out;
  }

  bool empty() const { return stats().depth == 0; }

  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // Blocks the calling thread until an item comes (the item), the channel is
  // empty with every sender gone (Closed) or `limit` passed (Timeout). Not for
  // the runtime's own threads.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> limit) const {
    return recv_for(limit, std::stop_token());
  }

  // As above; a stop requested through `stop` ends the wait at once with
  // Cancelled (an item already queued is still taken first).
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> limit, const std::stop_token& stop) const {
    if (!state_) return common::Err{RecvError::Closed};
    return state_->recv_until(std::chrono::ceil<std::chrono::steady_clock::duration>(limit), stop);
  }

  // Blocks the calling thread, without a time limit, until an item comes, the
  // channel is empty with every sender gone (Closed) or `stop` is requested
  // (Cancelled). A thread that waits here costs nothing while nothing happens.
  RecvResult<T> recv(const std::stop_token& stop) const {
    if (!state_) return common::Err{RecvError::Closed};
    return state_->recv_until(std::nullopt, stop);
  }

  // Waits as recv_for (without a limit: as recv) but leaves the item queued:
  // success once one is queued, which another receiver may then take first.
  // For a receiver that decides under a lock of its own how much it may take.
  common::Status<RecvError> wait_until_queued(std::optional<std::chrono::steady_clock::duration> limit,
                                              const std::stop_token& stop) const {
    if (!state_) return common::Err{RecvError::Closed};
    return state_->wait_until_queued(limit, stop);
  }

  // Waits for an item without a time limit. Completion: void(RecvResult<T>);
  // Closed or Cancelled as described at the top of this file.
  template <class Token>
  auto async_receive(Token&& token) const {
    return start(std::nullopt, std::forward<Token>(token));
  }

  // Waits for an item at most `limit`. Completion: void(RecvResult<T>); Timeout
  // when the limit passed with the channel empty, Closed when it is empty and
  // every sender is gone (before the limit), Cancelled on cancellation.
  template <class Rep, class Period, class Token>
  auto async_receive_for(std::chrono::duration<Rep, Period> limit, Token&& token) const {
    return start(std::chrono::ceil<std::chrono::steady_clock::duration>(limit), std::forward<Token>(token));
  }

  ChannelStats stats() const { return state_ ? state_->stats() : ChannelStats{}; }

  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->release_receiver();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  template <class Token>
  auto start(std::optional<std::chrono::steady_clock::duration> limit, Token&& token) const {
    // An end that is no end receives from a channel that is closed already.
    auto state = state_;
    if (!state) {
      state = std::make_shared<detail::ChannelState<T>>(ChannelLimit<T>{});
      state->senders = 0;
    }
    return boost::asio::async_initiate<Token, void(RecvResult<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> channel,
           std::optional<std::chrono::steady_clock::duration> time_limit) {
          detail::start_receive(std::move(channel), std::move(handler), time_limit);
        },
        token, std::move(state), limit);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  using Sender = runtime::Sender<T>;
  using Receiver = runtime::Receiver<T>;

  struct Ends {
    Sender tx;
    Receiver rx;
  };

  // A channel without a byte cap: one sender, one receiver.
  static Ends make() { return make(ChannelLimit<T>{}); }

  // A channel whose queued bytes are capped (see the top of this file).
  static Ends make(ChannelLimit<T> limit) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(limit));
    return Ends{Sender(state), Receiver(state)};
  }
};

}  // namespace kestrova_srv::runtime
