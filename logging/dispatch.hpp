// Where events go: one process-wide default subscriber, set at most once, plus
// any number of subscribers attached for a while (test captures). Attached
// subscribers see events whether or not a default is installed.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "logging/log_error.hpp"
#include "logging/logging.hpp"
#include "logging/record.hpp"

namespace logging {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called from any thread; must not log.
  virtual void event(const Record& record) = 0;
};

// AlreadyInstalled when a default exists; the one in place stays untouched.
common::Status<Error> set_global_default(std::shared_ptr<Subscriber> subscriber);
bool global_default_installed();

// The caller keeps `subscriber` alive until it is detached again.
void attach(Subscriber* subscriber);
void detach(Subscriber* subscriber);

}  // namespace logging
