#include "runtime/task_handle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/exception_text.hpp"
#include "logging/logging.hpp"
#include "runtime/log.hpp"

namespace kestrova_srv::runtime {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(asio::any_io_executor executor, Receiver<std::monostate> end)
      : strand(std::move(executor)), ended(std::move(end)) {}

  std::mutex mutex;
  std::optional<asio::any_io_executor> strand;  // until the task has ended; guarded by mutex
  std::exception_ptr failure;                   // guarded by mutex
  // Emitted only on the strand. It holds the task's cancellation state, so it
  // lives as long as the task's frame (the completion handler owns a reference).
  asio::cancellation_signal signal;
  std::atomic<bool> done = false;
  Receiver<std::monostate> ended;  // closed when the task has ended
};

namespace {

// Marks the task's end when it is destroyed, which happens right after the
// completion handler ran, or when the context destroys the task's frame.
class EndOfTask {
 public:
  EndOfTask(std::shared_ptr<TaskHandle::State> state, Sender<std::monostate> end, std::string name)
      : state_(std::move(state)), end_(std::move(end)), name_(std::move(name)) {}
  EndOfTask(const EndOfTask&) = delete;
  EndOfTask& operator=(const EndOfTask&) = delete;

  ~EndOfTask() {
    {
      std::lock_guard lock(state_->mutex);
      state_->done = true;
      state_->strand.reset();  // the handle must not keep the context's strand
    }
    end_.reset();  // wakes the tasks in join()
  }

  void finished(std::exception_ptr failure) {
    if (!failure) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->failure = failure;
    }
    logging::emit(logging::Level::Error, kLogTarget, logging::Span(), "Task ended with an exception",
                  {{"task", name_}, {"error", common::exception_text(failure)}});
  }

 private:
  std::shared_ptr<TaskHandle::State> state_;
  Sender<std::monostate> end_;
  std::string name_;
};

// The completion handler of a spawned task. It carries the task's cancellation
// slot but no executor of its own: then the spawn machinery keeps no copy of the
// strand inside the slot, and the handle's signal may outlive the context.
class TaskCompletion {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  explicit TaskCompletion(std::unique_ptr<EndOfTask> end, asio::cancellation_slot slot)
      : end_(std::move(end)), slot_(slot) {}

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(std::exception_ptr failure) {
    end_->finished(failure);
    end_.reset();
  }

 private:
  std::unique_ptr<EndOfTask> end_;
  asio::cancellation_slot slot_;
};

}  // namespace

// A strand straight over an io_context's executor fits inside an
// any_io_executor: its copies then share no separately allocated, counted object.
asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>())
    return asio::make_strand(strand->get_inner_executor());
  asio::any_io_executor inner = executor;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) inner = strand->get_inner_executor();
  if (const auto* io = inner.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(inner);
}

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name) {
  return spawn_task_on_strand(new_strand(executor), std::move(task), name);
}

TaskHandle spawn_task_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task,
                                std::string_view name) {
  auto [end_tx, end_rx] = Channel<std::monostate>::make();
  auto state = std::make_shared<TaskHandle::State>(strand, std::move(end_rx));
  auto end = std::make_unique<EndOfTask>(state, std::move(end_tx), std::string(name));
  asio::co_spawn(strand, std::move(task), TaskCompletion(std::move(end), state->signal.slot()));
  return TaskHandle(std::move(state));
}

void TaskHandle::cancel() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->strand) return;
  asio::post(*state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::done() const { return !state_ || state_->done; }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  // The channel only closes; a Cancelled outcome ends the wait as well.
  (void)co_await state_->ended.async_receive(asio::use_awaitable);
}

asio::awaitable<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
  if (!state_) co_return true;
  auto outcome = co_await state_->ended.async_receive_for(limit, asio::use_awaitable);
  co_return !outcome.ok() && outcome.error() == RecvError::Closed;
}

std::exception_ptr TaskHandle::failure() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

}  // namespace kestrova_srv::runtime
