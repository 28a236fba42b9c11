#include "logging/non_blocking.hpp"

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

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
  if (this == &other) return *this;
  stop();
  queue_ = std::move(other.queue_);
  thread_ = std::move(other.thread_);
  return *this;
}

bool WorkerGuard::flush(std::chrono::milliseconds timeout) const {
  return queue_ != nullptr && queue_->wait_written(timeout);
}

void WorkerGuard::stop() {
  if (queue_ != nullptr) queue_->close();
  if (thread_.joinable()) thread_.join();
}

namespace {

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

}  // namespace

common::Result<std::pair<NonBlocking, WorkerGuard>, std::error_code> make_non_blocking(LineSink sink,
                                                                                       std::size_t capacity) {
  auto queue = std::make_shared<LineQueue>(capacity);
  std::thread thread;
  try {
    thread = std::thread([queue, sink = std::move(sink)] {
      std::vector<QueuedLine> batch;
      while (queue->take_all(batch)) {
        write_batch(sink, batch, *queue);
        batch.clear();
      }
    });
  } catch (const std::system_error& e) {
    return common::Err{e.code()};
  }
  return std::pair{NonBlocking(queue), WorkerGuard(queue, std::move(thread))};
}

}  // namespace logging
