/*
 * Hands the bytes to the acquisition library's lossy UTF-8 conversion and returns its result.
 */
#include "lossy_text.hpp"

#include "acquisition/utf8.hpp"

namespace kestrova_srv::system {

std::string lossy_text(std::string_view bytes) { return velloc::acquisition::utf8::lossy(bytes); }

}  // namespace kestrova_srv::system
