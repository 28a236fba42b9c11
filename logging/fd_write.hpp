// Writes all of `bytes` to a file descriptor, resuming after short writes and
// interruptions. False when the descriptor refuses (the rest is lost: a log
// line must never stop the code that logs).
#pragma once

#include <string_view>

namespace logging {

bool write_all(int fd, std::string_view bytes);

}  // namespace logging
