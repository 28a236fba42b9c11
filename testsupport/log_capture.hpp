// An in-memory record of logged events, for tests of any component. While a
// Capture lives it sees every event of every target and level, whether or not
// the process-wide set-up is installed, and it never touches that set-up.
//
//   logging::Capture capture;
//   run_the_code();
//   EXPECT_EQ(capture.errors(), std::vector<std::string>{"\"no such file\""});
#pragma once

#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "logging/dispatch.hpp"
#include "logging/logging.hpp"

namespace logging {

struct CapturedSpan {
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<CapturedSpan> spans;  // outermost first
  std::string line;                 // the file line without timestamp, for substring checks
  std::source_location location;    // where the event was logged

  std::optional<std::string> field(std::string_view name) const;
  bool in_span(std::string_view name) const;
};

class Capture : private Subscriber {
 public:
  Capture() { attach(this); }
  ~Capture() override { detach(this); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<std::string> lines() const;
  // The `error` field of every ERROR event, in order.
  std::vector<std::string> errors() const;
  void clear();

 private:
  bool enabled(Level, std::string_view) const override { return true; }
  void event(const Record& record) override;

  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace logging
