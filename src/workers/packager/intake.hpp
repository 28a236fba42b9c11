// The loops' two ends: taking the raw chunks that have arrived, and handing
// packages on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/raw_stream.hpp"

namespace kestrova_srv::workers::packager {

using Bytes = std::vector<std::uint8_t>;
using RawItem = runtime::RawItem;

enum class Intake : std::uint8_t {
  Data,       // `batch` holds the items taken
  Timeout,    // nothing arrived in time
  Closed,     // every sender is gone and nothing is queued
  Cancelled,  // the task was cancelled; nothing was taken
};

// Waits at most `wait` (without a limit when none) for one item of the raw
// stream, then takes every item queued behind it, appending them to `batch` in
// queue order. A closed channel is reported with a WARN line in `span`.
boost::asio::awaitable<Intake> await_data(const runtime::Receiver<RawItem>& data_rx, std::deque<RawItem>& batch,
                                          std::optional<std::chrono::steady_clock::duration> wait,
                                          const logging::Span& span);

// Sends every package in order; a package nobody can receive any more is
// dropped and the next one is sent.
void send_packages(std::vector<Bytes>&& packages, const runtime::Sender<Bytes>& tx);

}  // namespace kestrova_srv::workers::packager
