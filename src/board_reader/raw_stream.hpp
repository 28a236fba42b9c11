// What a board reader reads from and what it pours into the raw stream.
#pragma once

#include <cstdint>
#include <vector>

#include "connection/connection.hpp"

namespace kestrova_srv::board_reader {

// One chunk of the board's byte stream, as it leaves the reader.
using Bytes = std::vector<std::uint8_t>;
using Connection = kestrova_srv::connection::Connection;

}  // namespace kestrova_srv::board_reader
