// The least transfer rate of a body or a reply (ServerOptions::rate_window,
// min_transfer_bytes), judged on the connection's own strand at the end of
// each window that the listener's ticker counts out. Private to this folder.
//
// What counts is what the client did, not what the server managed. A body's
// client has delivered the bytes that wait unread in the socket as well as
// those read: a handler at work, or a process short of CPU, leaves them
// waiting. A reply's client has taken what left the socket's send queue, not
// what the server wrote into it: the kernel's buffers take megabytes at a time
// and the server writes again only once they have half drained, so a client
// that reads steadily sees the server write in rare bursts.
//
// Nor has a client fallen short while TCP recovers segments lost on the way
// (dropped by a receiving socket that had no room for them): their sender
// sends them again on a timer that backs off to seconds, and little or
// nothing moves meanwhile however fast both ends are. That is borne for as
// long as a transfer may move no byte at all (the progress limit), counted
// from the last window in which the client kept up.
#pragma once

#include <cstdint>

namespace kestrova_srv::web_api::http::detail {

// Where a transfer stands at a moment.
struct TransferPoint {
  std::uint64_t moved = 0;   // bytes read of the body, or written of the reply, so far
  std::uint64_t queued = 0;  // bytes in the socket: unread of a body, not yet taken of a reply
  std::uint64_t lost = 0;    // segments lost on the way so far: of a body, those the socket
                             // dropped; of a reply, those it sent again
};

// `moved` and what the socket tells now of a body (`reply` false) or a reply;
// what the system cannot tell reads as none.
TransferPoint transfer_point(int socket, bool reply, std::uint64_t moved);

// Whether the client fell short of `least` bytes between `from` and `to`. A
// body's client did when it delivered less. A reply's did when it took less
// while what it was offered (queued at `from`, written since) would have made
// up the least: a server that offered less is the one behind.
bool fell_short(bool reply, const TransferPoint& from, const TransferPoint& to, std::uint64_t least);

// The windows of one connection's current transfer. On the connection's strand only.
class RateWindow {
 public:
  // A window of `transfer` ends at `now` (`at`) and the next begins: whether
  // the client fell short of `least` over the one that ended, unless
  // segments were lost since it last kept up, less than `patience` ago. The
  // first window of a transfer only begins.
  bool next(std::uint32_t transfer, bool reply, const TransferPoint& now, std::int64_t at, std::uint64_t least,
            std::int64_t patience);

 private:
  std::uint32_t transfer_ = 0;  // even: no window yet
  TransferPoint start_;
  std::uint64_t lost_ = 0;    // segments lost when the client last kept up
  std::int64_t kept_up_ = 0;  // when that was (or the transfer's first window began)
};

}  // namespace kestrova_srv::web_api::http::detail
