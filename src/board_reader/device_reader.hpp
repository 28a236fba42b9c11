// The loop of a serial, D2XX or D3XX board reader, on a thread of its own.
#pragma once

#include "board_reader/keep_alive.hpp"
#include "board_reader/link_outlet.hpp"
#include "board_reader/raw_stream.hpp"

namespace kestrova_srv::board_reader {

// Reads `connection` on the calling thread, forwarding every chunk through
// `outlet`, until the device fails or is gone (ERROR), the channel has no
// receiver left, the link has ended or the keep-alive is dropped (DEBUG). The
// device calls come back to a private io_context that this thread runs; an
// idle device never keeps it busy: a serial port waits up to 10 ms for input
// per read, and empty reads that come back at once are paced.
void run_device_reader(Connection connection, std::shared_ptr<LinkOutlet> outlet, KeepAliveWatch keep_alive);

}  // namespace kestrova_srv::board_reader
