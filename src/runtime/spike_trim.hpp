// Gives memory back to the system after a spike of queued data.
//
// The allocator keeps what a consumer frees for its own later use, and a few
// blocks that stay in use here and there pin the pages around them: a queue
// that once held hundreds of megabytes would keep the process that large for
// good. A consumer tells SpikeTrim how much it took off its queue at once and,
// after freeing it, how much the queue holds now: once a take as large as a
// spike has been freed and the queue is near empty again, the allocator's free
// pages go back to the system, once per spike. A flow that keeps its queue
// short never pays for it; a queue that stays full is memory in use.
//
//   SpikeTrim trim;
//   trim.took(bytes_taken);
//   ... store and free what was taken ...
//   trim.freed([&] { return rx.stats().queued_bytes; });
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

namespace kestrova_srv::runtime {

// A take this large is a spike: well above what a queue holds in a steady
// flow, well below what the process may keep.
inline constexpr std::size_t kTrimAfterSpike = std::size_t{64} << 20;

// Hands the allocator's free pages back to the system; it may take a few
// milliseconds per hundred megabytes.
void give_back_free_memory();

class SpikeTrim {
 public:
  explicit SpikeTrim(std::size_t spike_bytes = kTrimAfterSpike,
                     std::function<void()> give_back = &give_back_free_memory)
      : spike_bytes_(spike_bytes), give_back_(std::move(give_back)) {}

  // `bytes` were taken off the queue at once.
  void took(std::size_t bytes) { largest_ = std::max(largest_, bytes); }

  // What was taken has been freed; `queued()` tells what the queue holds now,
  // asked only after a spike. Gives memory back when the spike has drained.
  template <class Queued>
  void freed(const Queued& queued) {
    if (largest_ < spike_bytes_) return;
    if (queued() > spike_bytes_ / 4) return;
    largest_ = 0;
    give_back_();
  }

 private:
  std::size_t spike_bytes_;
  std::function<void()> give_back_;
  std::size_t largest_ = 0;  // the largest take since memory was last given back
};

}  // namespace kestrova_srv::runtime
