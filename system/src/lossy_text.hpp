// Texts read from the system arrive as bytes; replies need UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_srv::system {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace kestrova_srv::system
