#include "logging/non_blocking.hpp"

#include <sys/types.h>

#include <atomic>
#include <thread>

#include "common/signal_mask.hpp"
#include "logging/fork.hpp"

namespace logging {

bool LineQueue::push(QueuedLine line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
    ++accepted_;
  }
  ready_.notify_one();
  return true;
}

bool LineQueue::take_all(std::vector<QueuedLine>& out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  if (lines_.empty()) return false;
  std::move(lines_.begin(), lines_.end(), std::back_inserter(out));
  lines_.clear();
  return true;
}

void LineQueue::mark_written(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    written_ += count;
  }
  written_cv_.notify_all();
}

void LineQueue::mark_lost(std::size_t count) {
  std::lock_guard lock(mutex_);
  dropped_ += count;
}

bool LineQueue::wait_written(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  return written_cv_.wait_for(lock, timeout, [&] { return written_ >= target || closed_; }) && written_ >= target;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  written_cv_.notify_all();
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// The queue and writer thread of one process. Ending it writes what is queued
// and then ends the thread.
struct ProcessWriter {
  pid_t pid;
  std::shared_ptr<LineQueue> queue;
  std::thread thread;  // none when it could not be started: the queue is closed then

  ProcessWriter(pid_t p, std::shared_ptr<LineQueue> q) : pid(p), queue(std::move(q)) {}
  ProcessWriter(const ProcessWriter&) = delete;
  ProcessWriter& operator=(const ProcessWriter&) = delete;
  ~ProcessWriter() { end(); }

  void end() {
    queue->close();
    if (thread.joinable()) thread.join();
  }
};

namespace {

// Guards the start of a forked child's writers and the stop of a writer, so
// that no stop misses a writer being started.
std::mutex& writers_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The parents' writers that a forked child holds: never ended nor destroyed
// there, since their threads are not the child's and their queues' locks and
// condition variables may be held or waited on by those threads. Kept where a
// leak checker finds them.
std::vector<std::unique_ptr<ProcessWriter>>& left_behind() {
  static auto* writers = new std::vector<std::unique_ptr<ProcessWriter>>;
  return *writers;
}

// A sink that throws loses its batch, never the writer thread: that would end
// the process.
void write_batch(const LineSink& sink, std::span<const QueuedLine> batch, LineQueue& queue) {
  try {
    sink(batch);
  } catch (...) {
    queue.mark_lost(batch.size());
  }
  queue.mark_written(batch.size());
}

common::Result<std::thread, std::error_code> start_thread(std::shared_ptr<LineQueue> queue, LineSink sink) {
  // Whichever thread starts the writer (in a forked child, whichever logs
  // first there), the writer leaves the process's signals to the others.
  const common::AsyncSignalsBlocked blocked;
  try {
    return std::thread([queue = std::move(queue), sink = std::move(sink)] {
      std::vector<QueuedLine> batch;
      while (queue->take_all(batch)) {
        write_batch(sink, batch, *queue);
        batch.clear();
      }
    });
  } catch (const std::system_error& e) {
    return common::Err{e.code()};
  }
}

// The writer of the calling process, with its sink made here.
common::Result<std::unique_ptr<ProcessWriter>, std::error_code> start_writer(const SinkMaker& make_sink,
                                                                             std::size_t capacity) {
  auto sink = make_sink();
  if (!sink) return common::Err{sink.error()};
  // Made before the thread: nothing may throw while a started thread has no owner.
  auto writer = std::make_unique<ProcessWriter>(this_process(), std::make_shared<LineQueue>(capacity));
  auto thread = start_thread(writer->queue, std::move(sink).value());
  if (!thread) return common::Err{thread.error()};
  writer->thread = std::move(thread).value();
  return writer;
}

// Takes no lines: what its process logs is counted as dropped.
std::unique_ptr<ProcessWriter> closed_writer(std::size_t capacity) {
  auto writer = std::make_unique<ProcessWriter>(this_process(), std::make_shared<LineQueue>(capacity));
  writer->queue->close();
  return writer;
}

}  // namespace

void fork_locks::lock_writers() { writers_mutex().lock(); }
void fork_locks::unlock_writers() { writers_mutex().unlock(); }

class Writer {
 public:
  Writer(SinkMaker make_sink, std::size_t capacity) : make_sink_(std::move(make_sink)), capacity_(capacity) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  ~Writer() {
    std::unique_ptr<ProcessWriter> last(current_.load(std::memory_order_acquire));
    if (last == nullptr || last->pid == this_process()) return;
    const std::lock_guard lock(writers_mutex());
    left_behind().push_back(std::move(last));
  }

  std::error_code start() {
    auto started = start_writer(make_sink_, capacity_);
    if (!started) return started.error();
    current_.store(std::move(started).value().release(), std::memory_order_release);
    return {};
  }

  // This process's queue: a forked child's first line starts the child's writer.
  LineQueue& queue() {
    ProcessWriter* writer = current_.load(std::memory_order_acquire);
    if (writer->pid != this_process()) [[unlikely]]
      writer = start_in_child();
    return *writer->queue;
  }

  // This process's writer; none in a forked child that has not logged yet.
  ProcessWriter* own() const {
    ProcessWriter* writer = current_.load(std::memory_order_acquire);
    return writer->pid == this_process() ? writer : nullptr;
  }

  void stop() {
    ProcessWriter* writer = nullptr;
    {
      const std::lock_guard lock(writers_mutex());
      stopped_ = true;
      writer = own();
    }
    if (writer != nullptr) writer->end();
  }

 private:
  ProcessWriter* start_in_child() {
    const std::lock_guard lock(writers_mutex());
    ProcessWriter* inherited = current_.load(std::memory_order_acquire);
    if (inherited->pid == this_process()) return inherited;  // another thread of this child came first
    // Whatever throws here leaves everything as it was, for the next line to try again.
    left_behind().reserve(left_behind().size() + 1);
    std::unique_ptr<ProcessWriter> own;
    if (!stopped_) {
      auto started = start_writer(make_sink_, capacity_);
      if (started) own = std::move(started).value();
    }
    if (own == nullptr) own = closed_writer(capacity_);
    left_behind().emplace_back(inherited);
    ProcessWriter* writer = own.release();
    current_.store(writer, std::memory_order_release);
    return writer;
  }

  const SinkMaker make_sink_;
  const std::size_t capacity_;
  std::atomic<ProcessWriter*> current_{nullptr};  // set by start(), replaced in a forked child
  bool stopped_ = false;                          // under writers_mutex()
};

void NonBlocking::write(std::string text, Clock::time_point time) const {
  writer_->queue().push({time, std::move(text)});
}

std::uint64_t NonBlocking::dropped() const {
  const ProcessWriter* writer = writer_->own();
  return writer != nullptr ? writer->queue->dropped() : 0;
}

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
  if (this == &other) return *this;
  stop();
  writer_ = std::move(other.writer_);
  return *this;
}

bool WorkerGuard::flush(std::chrono::milliseconds timeout) const {
  if (writer_ == nullptr) return false;
  const ProcessWriter* writer = writer_->own();
  return writer == nullptr || writer->queue->wait_written(timeout);
}

void WorkerGuard::stop() {
  if (writer_ != nullptr) writer_->stop();
}

common::Result<std::pair<NonBlocking, WorkerGuard>, std::error_code> make_non_blocking(LineSink sink,
                                                                                       std::size_t capacity) {
  return make_non_blocking([sink = std::move(sink)]() -> common::Result<LineSink, std::error_code> { return sink; },
                           capacity);
}

common::Result<std::pair<NonBlocking, WorkerGuard>, std::error_code> make_non_blocking(SinkMaker make_sink,
                                                                                       std::size_t capacity) {
  auto writer = std::make_shared<Writer>(std::move(make_sink), capacity);
  if (const std::error_code failed = writer->start()) return common::Err{failed};
  return std::pair{NonBlocking(writer), WorkerGuard(writer)};
}

}  // namespace logging
