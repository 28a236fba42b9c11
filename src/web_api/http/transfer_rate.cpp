/*
 * Reads a socket's queued bytes and loss counters from the Linux kernel, and judges rate windows
 * by comparing two such readings. RateWindow::next keeps the last reading and the last kept-up
 * time between calls, so calls for one connection come in order of `at`.
 */
#include "web_api/http/transfer_rate.hpp"

#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>

namespace kestrova_srv::web_api::http::detail {

namespace {

std::uint64_t queued_bytes(int socket, bool reply) {
  int bytes = 0;
  // For a reply, SIOCOUTQ counts the bytes still in the send queue; for a body, SIOCINQ counts
  // those received and unread. A failed call reads as zero.
  if (::ioctl(socket, reply ? SIOCOUTQ : SIOCINQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::uint64_t>(bytes);
}

// Segments of the peer's that the socket had no room for.
std::uint64_t dropped_segments(int socket) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t size = sizeof memory;
  const bool told = ::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memory.data(), &size) == 0;
  if (!told || size < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) return 0;
  return memory[SK_MEMINFO_DROPS];
}

// Segments the socket sent again, the peer's side having lost them.
std::uint64_t resent_segments(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  // A lifetime total of retransmitted segments, so only its change between windows matters.
  return info.tcpi_total_retrans;
}

}  // namespace

TransferPoint transfer_point(int socket, bool reply, std::uint64_t moved) {
  return {moved, queued_bytes(socket, reply), reply ? resent_segments(socket) : dropped_segments(socket)};
}

bool fell_short(bool reply, const TransferPoint& from, const TransferPoint& to, std::uint64_t least) {
  const std::uint64_t moved = to.moved - from.moved;
  if (!reply) return moved + to.queued < least;
  // Example: 3 MiB is queued at the start, nothing is written, and 1000 fewer bytes are queued at
  // the end. That gives taken 1000, so not short. With 300 queued plus 600 written, offered is
  // 900, below 1000, so it is never short.
  const std::uint64_t offered = from.queued + moved;
  const std::uint64_t taken = offered > to.queued ? offered - to.queued : 0;
  return taken < least && offered >= least;
}

bool RateWindow::next(std::uint32_t transfer, bool reply, const TransferPoint& now, std::int64_t at,
                      std::uint64_t least, std::int64_t patience) {
  const bool whole = transfer == transfer_;
  const TransferPoint from = start_;
  transfer_ = transfer;
  start_ = now;
  if (!whole || !fell_short(reply, from, now, least)) {
    lost_ = now.lost;
    kept_up_ = at;
    return false;
  }
  // Falling short with no new losses counts at once. With new losses, it counts only once `at` is
  // patience past kept_up_: kept up at 100 with patience 1000 gives true from 1100.
  return now.lost == lost_ || at - kept_up_ >= patience;
}

}  // namespace kestrova_srv::web_api::http::detail
