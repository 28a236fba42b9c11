// The texts of a pickle as the interpreter's unpickler reads them: UTF-8, in
// which it also takes the three-byte forms of surrogates (its "surrogatepass").
// A text is checked where it is read, so that no use of it, made into a str or
// only an argument of a form, takes bytes that the unpickler refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velloc::calibration::pickle {

bool is_unpickled_text(std::string_view bytes);

// Appends code point `cp` in UTF-8; false past U+10FFFF.
bool append_utf8(std::string& out, std::uint32_t cp);

// The code points of a checked text as bytes, when each is below 256 (what
// `_codecs.encode(text, "latin1")` gives); nullopt when one is not.
std::optional<std::string> latin1_bytes(std::string_view text);

}  // namespace velloc::calibration::pickle
