// A completion handler parked outside its execution context until another
// thread completes it: a task queued on an AsyncMutex, or a task whose blocking
// call runs on the pool.
//
// A parked handler owns the task's coroutine frame, and with it copies of the
// task's executor (a strand of its io_context). Those copies must go before the
// context's services do, so a context may not simply die while some other
// thread still holds the handler. The contract:
//
// - Completing posts the handler to its executor; it never runs it inline.
// - Once the context's destruction begins, completing does nothing and reports
//   so; the caller then treats the completion as not taken (a granted lock is
//   passed on, a call's result is dropped).
// - The context's destruction destroys every handler still parked for it, on
//   the destroying thread, while the context's services still exist.
// - A handler parked for a blocking call that is running right then is not
//   destroyed under that call: the destruction waits until the call returns
//   (the call may use the task's frame). Calls must therefore be bounded: stop
//   long-running ones before destroying the context, and never destroy it
//   from within such a call or from anything such a call waits for. Calls not
//   yet started are never made.
// - A handler may keep its context from running out of work (a blocking call
//   does, like any outstanding operation) or not (a lock wait does not: the
//   lock may be released from anywhere, or never).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace kestrova_srv::runtime {

class ParkedHandler;

namespace detail {

// The handler with what it keeps of its context.
class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  virtual void post(boost::system::error_code ec) = 0;
};

template <class Handler>
class ParkedOpFor final : public ParkedOp {
 public:
  using Executor = boost::asio::associated_executor_t<Handler>;

  ParkedOpFor(Handler handler, bool keep_work) : handler_(std::move(handler)) {
    if (keep_work) work_.emplace(boost::asio::get_associated_executor(handler_));
  }

  void post(boost::system::error_code ec) override { boost::asio::post(boost::asio::append(std::move(handler_), ec)); }

 private:
  Handler handler_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
};

// What one execution context has parked elsewhere; shared with the parked
// handlers, so that it outlives the context.
struct ContextLife;

std::shared_ptr<ContextLife> context_life(boost::asio::execution_context& context);

}  // namespace detail

class ParkedHandler {
 public:
  enum class Work { keep, release };

  // `handler` must have an associated executor: it completes there.
  template <class Handler>
  static std::shared_ptr<ParkedHandler> park(Handler handler, Work work) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto life = detail::context_life(boost::asio::query(executor, boost::asio::execution::context));
    std::unique_ptr<detail::ParkedOp> op =
        std::make_unique<detail::ParkedOpFor<Handler>>(std::move(handler), work == Work::keep);
    return adopt(std::move(life), std::move(op));
  }

  ParkedHandler(const ParkedHandler&) = delete;
  ParkedHandler& operator=(const ParkedHandler&) = delete;
  ~ParkedHandler();

  // Posts the handler with `ec`; false when its context is going or gone, or
  // it was completed already.
  bool complete(boost::system::error_code ec);

  // Brackets a blocking call made for the handler's task. begin_call is false
  // when the task is gone: the call must then not be made. end_call completes
  // the handler with success, or drops it when the context is going.
  bool begin_call();
  void end_call();

 private:
  friend struct detail::ContextLife;

  ParkedHandler() = default;
  static std::shared_ptr<ParkedHandler> adopt(std::shared_ptr<detail::ContextLife> life,
                                              std::unique_ptr<detail::ParkedOp> op);
  // Posts a handler taken out under the lock; the context cannot go meanwhile.
  void post_taken(std::unique_ptr<detail::ParkedOp> op, boost::system::error_code ec);

  std::shared_ptr<detail::ContextLife> life_;
  std::unique_ptr<detail::ParkedOp> op_;          // guarded by the life's mutex
  std::list<ParkedHandler*>::iterator position_;  // in the life's list
};

}  // namespace kestrova_srv::runtime
