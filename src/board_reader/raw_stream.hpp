// What a board reader reads from and what it pours into the raw stream.
#pragma once

#include <cstdint>
#include <vector>

#include "connection/connection.hpp"
#include "runtime/raw_stream.hpp"

namespace kestrova_srv::board_reader {

// One chunk of the board's byte stream, as it leaves the reader.
using Bytes = std::vector<std::uint8_t>;
// What the raw stream carries: chunks, and the marks of a link's end.
using RawItem = kestrova_srv::runtime::RawItem;
using Connection = kestrova_srv::connection::Connection;

}  // namespace kestrova_srv::board_reader
