// The log target of the runtime's tasks and threads.
#pragma once

#include <string_view>

namespace kestrova_srv::runtime {

inline constexpr std::string_view kLogTarget = "kestrova_srv::runtime";

}  // namespace kestrova_srv::runtime
