#include "workers/util/controller.hpp"

namespace kestrova_srv::workers {

// Gives each of the four ends its enumerator's own spelling, for logs and diagnostics.
std::string_view debug_name(ControllerEnd end) {
  switch (end) {
    case ControllerEnd::Stopped:
      return "Stopped";
    case ControllerEnd::CommandsClosed:
      return "CommandsClosed";
    case ControllerEnd::RepliesGone:
      return "RepliesGone";
    case ControllerEnd::Cancelled:
      return "Cancelled";
  }
  // Reached only by a value outside the four enumerators, which then reads as Stopped.
  return "Stopped";
}

}  // namespace kestrova_srv::workers
