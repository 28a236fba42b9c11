// The log target of the connection worker and its board readers.
#pragma once

#include <string_view>

namespace kestrova_srv::workers::connection {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::connection";

}  // namespace kestrova_srv::workers::connection
