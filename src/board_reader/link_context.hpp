// Where the UDP sockets of board links and their readers run: an io_context of
// their own, one per process, run by one thread of its own for as long as the
// process lives.
//
// A board link's socket wakes its context's reactor at every datagram that
// arrives, even while the reader pauses between drains. On the server's shared
// context, run by several threads, each such wake-up also hands the reactor on
// from one thread to another (two futex calls and a thread switch per
// datagram); on a context of one thread it is one return from epoll_wait. The
// context is never destroyed, so a socket may go at any time, from any thread;
// it sleeps without a time limit while no link is open.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace kestrova_srv::board_reader {

// The executor of the process's board-link context, started on first use. A
// process forked from one that had it starts its own: the parent's thread did
// not come along.
boost::asio::any_io_executor board_link_executor();

}  // namespace kestrova_srv::board_reader
