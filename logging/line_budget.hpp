// The room that every line one server's requests cause shares, whatever its
// route and kind. Each route limits each kind of its lines (line_limit.hpp)
// and of its ERROR events; but a client that goes round every route, failing
// and succeeding, adds the lines of every route and kind, dozens of them, and
// an ERROR event carries its span's fields, the server's state among them
// (over a KiB). A line its own limit lets through passes this budget too: at
// most about `bytes` of lines in each `interval` in all, after a first burst
// of up to `burst` bytes (so that an operator's few requests in a moment keep
// every line), a line that finds room being written whole. A line it refuses
// is counted in its own kind's count, as if its kind's limit had refused it.
//
// Thread-safe: the routes of one server share one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "logging/line_rate.hpp"
#include "logging/logging.hpp"

namespace logging {

inline constexpr std::size_t kRequestLineBytes = 4096;
// A server's budget holds this much when it has been quiet: some fifty lines
// that carry the server's state.
inline constexpr std::size_t kRequestLineBurst = 64 * 1024;

class LineBudget {
 public:
  using Clock = LineRate::Clock;

  // `burst` 0: as much as one `interval` brings.
  explicit LineBudget(std::size_t bytes = kRequestLineBytes, Clock::duration interval = std::chrono::seconds(1),
                      std::size_t burst = 0);

  // Whether a line of `bytes` may be written at `now`; one that may is spent.
  // The room fills up again at an even pace, to `burst` at most; a line that
  // finds any room left takes more than there is, and what it overdrew the
  // next lines wait for.
  bool take(std::size_t bytes, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  double full_;
  double per_second_;
  double room_;
  std::optional<Clock::time_point> filled_;  // when the room was last filled up
};

// The budget of one server: kRequestLineBytes a second, after a burst of
// kRequestLineBurst. Every limit of the lines its requests cause, its routes'
// and its workers', spends this one.
std::shared_ptr<LineBudget> request_line_budget();

// About how long the file line of an event is: its message, fields, target and
// the fields of every span it lies in, with a little for the time and level.
std::size_t line_size(std::string_view target, const Span& span, std::string_view message,
                      std::span<const Field> fields);

}  // namespace logging
