#include "runtime/channel.hpp"

#include "logging/logging.hpp"

namespace kestrova_srv::runtime {

std::string_view debug_name(RecvError error) {
  switch (error) {
    case RecvError::Closed:
      return "Closed";
    case RecvError::Timeout:
      return "Timeout";
    case RecvError::Cancelled:
      return "Cancelled";
  }
  return "Closed";
}

namespace detail {

void report_drops(std::string_view target, std::string_view name, std::size_t max_bytes, std::uint64_t dropped,
                  std::uint64_t total) {
  logging::emit(logging::Level::Warn, target, logging::Span(), "Channel is full, dropping new items",
                {{"channel", std::string(name)},
                 {"max_bytes", std::to_string(max_bytes)},
                 {"dropped", std::to_string(dropped)},
                 {"dropped_total", std::to_string(total)}});
}

}  // namespace detail
}  // namespace kestrova_srv::runtime
