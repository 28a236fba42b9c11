// The sign that a board reader is still wanted. The connection worker holds the
// only owner and never hands it out; the reader watches it without waiting and
// ends once the owner has been dropped.
#pragma once

#include <memory>

namespace kestrova_srv::board_reader {

struct KeepAliveToken {};
using KeepAlive = std::shared_ptr<const KeepAliveToken>;
using KeepAliveWatch = std::weak_ptr<const KeepAliveToken>;

inline KeepAlive make_keep_alive() { return std::make_shared<const KeepAliveToken>(); }

}  // namespace kestrova_srv::board_reader
