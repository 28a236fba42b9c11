// What broke the stream inside the package in flight, which that package is
// lost to: the WARN line that counts it says which.
#pragma once

#include <cstdint>

namespace kestrova_srv::workers::packager {

enum class CutCause : std::uint8_t {
  FormatChange,  // a change of stop words, or chunks the change's drain could not cut in time
  Gap,           // chunks dropped at the raw stream's cap (runtime/raw_stream.hpp)
};

}  // namespace kestrova_srv::workers::packager
