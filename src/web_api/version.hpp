// The server's version: the Python module's __version__ and the API document's.
#pragma once

#include <string_view>

namespace kestrova_srv {

inline constexpr std::string_view kVersion = "0.2.8";

}  // namespace kestrova_srv
