// The log target of the board readers: the one of the connection worker that
// starts them, so that a link's lines read as one story.
#pragma once

#include <string_view>

namespace kestrova_srv::board_reader {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::connection";

}  // namespace kestrova_srv::board_reader
