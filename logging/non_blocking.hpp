// Hands lines to a writer thread of its own through a bounded queue. A full
// queue drops the line instead of making the logging thread wait: losing a log
// line is better than stalling the acquisition. Each process writes its own
// lines: those its parent queued before a fork are the parent's to write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "logging/record.hpp"

namespace logging {

inline constexpr std::size_t kQueueCapacity = 128'000;

struct QueuedLine {
  Clock::time_point time;
  std::string text;
};

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the line was dropped (queue full or closed).
  bool push(QueuedLine line);
  // Waits for lines and moves all of them into `out`; false once closed and empty.
  bool take_all(std::vector<QueuedLine>& out);
  // The consumer reports lines it has finished with, for `wait_written`.
  void mark_written(std::size_t count);
  // The consumer reports lines it could not write.
  void mark_lost(std::size_t count);
  // Waits until every line accepted before the call has been written, the
  // queue is closed, or `timeout` passes; true when everything was written.
  bool wait_written(std::chrono::milliseconds timeout);
  void close();

  // Lines that never reached the sink, or that it failed to write.
  std::uint64_t dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable written_cv_;
  std::deque<QueuedLine> lines_;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

// Writes one batch of lines, in order.
using LineSink = std::function<void(std::span<const QueuedLine>)>;

// Makes the sink of one process: where the writer is made, and again in each
// forked child on its first line, so that the child writes a file of its own.
// Runs on the thread that logs and must not log.
using SinkMaker = std::function<common::Result<LineSink, std::error_code>()>;

// The queue and writer thread of each process that writes, shared by a
// NonBlocking, its copies and its guard. A forked child leaves those of its
// parent alone for good (their thread is not the child's, and their lock may
// be held for ever) and starts its own on its first line.
class Writer;

// The logging side: cheap to copy, never blocks for longer than a queue insert.
class NonBlocking {
 public:
  explicit NonBlocking(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  void write(std::string text, Clock::time_point time) const;
  // This process's lines that never reached the sink, or that it failed to write.
  std::uint64_t dropped() const;

 private:
  std::shared_ptr<Writer> writer_;
};

// Owns the writer thread: while it lives, queued lines get written. Dropping
// it writes what this process queued and then ends this process's thread;
// neither the process nor a child forked afterwards writes any more lines.
class WorkerGuard {
 public:
  explicit WorkerGuard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  WorkerGuard(WorkerGuard&&) noexcept = default;
  WorkerGuard& operator=(WorkerGuard&& other) noexcept;
  ~WorkerGuard() { stop(); }

  // Waits (at most `timeout`) until the lines this process queued so far are written.
  bool flush(std::chrono::milliseconds timeout) const;

 private:
  void stop();

  std::shared_ptr<Writer> writer_;
};

// A sink that every process writes through, each with a copy of its own.
common::Result<std::pair<NonBlocking, WorkerGuard>, std::error_code> make_non_blocking(
    LineSink sink, std::size_t capacity = kQueueCapacity);
// The error is the first sink's, or the thread's.
common::Result<std::pair<NonBlocking, WorkerGuard>, std::error_code> make_non_blocking(
    SinkMaker make_sink, std::size_t capacity = kQueueCapacity);

}  // namespace logging
