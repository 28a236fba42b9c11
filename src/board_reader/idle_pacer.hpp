// The pace of a device reader whose reads bring nothing. A read that waits on
// the device for a while sets its own pace; one that comes back at once
// empty-handed (a driver without a read time-out, a failing device) is followed
// by a pause of 1 ms, doubling with each further one up to 10 ms, so that an
// idle or failing device never keeps a core busy. A read that brings data
// resets the pause.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrova_srv::board_reader {

class IdlePacer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kQuickRead{1};
  static constexpr std::chrono::milliseconds kFirstPause{1};
  static constexpr std::chrono::milliseconds kLongestPause{10};

  void brought_data() { pause_ = Clock::duration::zero(); }

  // After a read that started at `started` and brought nothing.
  void brought_nothing(Clock::time_point started) {
    if (Clock::now() - started >= kQuickRead) {
      pause_ = Clock::duration::zero();
      return;
    }
    pause_ = pause_ == Clock::duration::zero() ? Clock::duration(kFirstPause)
                                               : std::min<Clock::duration>(pause_ * 2, kLongestPause);
    std::this_thread::sleep_for(pause_);
  }

 private:
  Clock::duration pause_ = Clock::duration::zero();
};

}  // namespace kestrova_srv::board_reader
