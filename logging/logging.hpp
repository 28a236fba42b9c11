// Structured logging for the whole process: events with a target, a level, a
// message and fields, inside spans that are passed explicitly (never kept in
// thread-local state: a coroutine may resume on another thread).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

class LineLimit;  // line_limit.hpp

std::string_view level_name(Level level);

// One name=value pair. The value is already in its display form; texts that are
// shown in their debug form (paths, errors) are quoted by the caller.
struct Field {
  std::string name;
  std::string value;
};

// An operation's span: a name, its fields and the span it lies in. Copies share
// the same immutable data, so a span can outlive the scope that opened it.
//
// A span may carry the LineLimit of the request it works for: every event
// logged inside it, or inside a span opened in it, goes through that limit.
class Span {
 public:
  Span() = default;  // no span: events logged with it lie in no span
  // Carries the limit of `parent`, if any.
  Span(std::string_view target, std::string_view name, std::vector<Field> fields = {}, const Span& parent = Span());

  // A span inside this one.
  Span child(std::string_view target, std::string_view name, std::vector<Field> fields = {}) const {
    return Span(target, name, std::move(fields), *this);
  }

  // This span as it is shown, its events limited by `limit` (none: by
  // nothing). Without a span, one that no line shows and that only limits.
  Span limited(std::shared_ptr<LineLimit> limit) const;
  // This span limited as `origin` is: a worker's span while it carries out a
  // request's command.
  Span limited_as(const Span& origin) const { return origin.limit() ? limited(origin.data_->limit) : *this; }
  Span unlimited() const { return limit() ? limited(nullptr) : *this; }
  LineLimit* limit() const { return data_ ? data_->limit.get() : nullptr; }

  bool empty() const { return !data_; }

  struct Data {
    std::string target;
    std::string name;  // empty: a span that only limits, shown nowhere
    std::vector<Field> fields;
    std::shared_ptr<const Data> parent;
    std::shared_ptr<LineLimit> limit;
  };
  const Data* data() const { return data_.get(); }

 private:
  std::shared_ptr<const Data> data_;
};

// Whether an event of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);

// Hands one event to the installed outputs (setup.hpp) and to any attached
// subscriber (dispatch.hpp); does nothing when neither wants it. Never fails and
// never blocks on file output.
void emit(Level level, std::string_view target, const Span& span, std::string_view message,
          std::initializer_list<Field> fields = {}, std::source_location location = std::source_location::current());

// The convention for a failed operation: one ERROR event whose field `error`
// holds the error's display text.
inline void error_event(std::string_view target, const Span& span, std::string_view error_text,
                        std::source_location location = std::source_location::current()) {
  emit(Level::Error, target, span, "", {Field{"error", std::string(error_text)}}, location);
}

}  // namespace logging
