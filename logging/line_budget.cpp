/*
 * Estimates a file line's size and rations such sizes through LineBudget, a bucket of bytes
 * refilled at a fixed rate.
 */
#include "logging/line_budget.hpp"

#include <algorithm>

namespace logging {

namespace {

// The time, the level and the separators of a file line.
constexpr std::size_t kLineFrame = 48;

// Two bytes per field for the separators around name and value.
std::size_t fields_size(std::span<const Field> fields) {
  std::size_t size = 0;
  for (const Field& field : fields) size += field.name.size() + field.value.size() + 2;
  return size;
}

}  // namespace

// A zero burst makes the capacity equal to one interval's bytes. The bucket starts full.
LineBudget::LineBudget(std::size_t bytes, Clock::duration interval, std::size_t burst)
    : full_(static_cast<double>(burst == 0 ? bytes : burst)),
      per_second_(static_cast<double>(bytes) / std::chrono::duration<double>(interval).count()),
      room_(full_) {}

bool LineBudget::take(std::size_t bytes, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Threads may ask with times taken a moment before another's.
  if (filled_ && now > *filled_)
    room_ = std::min(full_, room_ + std::chrono::duration<double>(now - *filled_).count() * per_second_);
  if (!filled_ || now > *filled_) filled_ = now;
  // A line is admitted while any room is left, even if larger, and the debt delays later lines. At
  // 1000 bytes a second with burst 0: taking 1500 leaves -500, 0.4 s later room is -100 and the
  // line is refused, and at 1 s room is 500.
  if (room_ <= 0) return false;
  room_ -= static_cast<double>(bytes);
  return true;
}

std::shared_ptr<LineBudget> request_line_budget() {
  return std::make_shared<LineBudget>(kRequestLineBytes, std::chrono::seconds(1), kRequestLineBurst);
}

std::size_t line_size(std::string_view target, const Span& span, std::string_view message,
                      std::span<const Field> fields) {
  std::size_t size = kLineFrame + target.size() + message.size() + fields_size(fields);
  // Each enclosing span adds its name, two separator bytes and its fields, walking up to the root.
  for (const Span::Data* data = span.data(); data != nullptr; data = data->parent.get())
    size += data->name.size() + 2 + fields_size(data->fields);
  return size;
}

}  // namespace logging
