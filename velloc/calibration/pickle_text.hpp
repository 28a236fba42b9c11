// The texts of a pickle as the interpreter's unpickler reads them: UTF-8, in
// which it also takes the three-byte forms of surrogates (its "surrogatepass").
// A text is checked where it is read, so that no use of it, made into a str or
// only an argument of a form, takes bytes that the unpickler refuses.
#pragma once

#include <string_view>

namespace velloc::calibration::pickle {

bool is_unpickled_text(std::string_view bytes);

}  // namespace velloc::calibration::pickle
