#include "board_reader/udp_reader.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "board_reader/log.hpp"
#include "connection/udp_link.hpp"

namespace kestrova_srv::board_reader {

namespace asio = boost::asio;
using kestrova_srv::connection::os_error_debug;
using logging::Level;
using Request = UdpReaderControl::Request;

// --- the control ---------------------------------------------------------------

UdpReaderControl::UdpReaderControl() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UdpReaderControl::~UdpReaderControl() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void UdpReaderControl::cancel() { ask(Request::Cancel); }

void UdpReaderControl::drain(Clock::time_point deadline, Occasion occasion) {
  deadline_.store(deadline.time_since_epoch().count());
  occasion_.store(occasion);
  auto reading = Request::Read;  // a cancelled reader stays cancelled
  if (request_.compare_exchange_strong(reading, Request::Drain, std::memory_order_acq_rel)) ask(Request::Drain);
}

void UdpReaderControl::ask(Request request) {
  request_.store(request, std::memory_order_release);
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void UdpReaderControl::clear_wake() const {
  std::uint64_t count = 0;
  if (wake_fd_ >= 0) (void)!::read(wake_fd_, &count, sizeof count);
}

namespace {

// --- receiving -------------------------------------------------------------------

// Errors that an ICMP message from the network left on the connected socket: a
// datagram sent earlier found no listener or no route (a command sent before the
// board listens, a board that was off for a moment). They say nothing about the
// datagrams to come, so the reader keeps receiving.
bool is_transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable;
}

// One WARN line per run of transient errors, not one per ICMP message.
class TransientErrors {
 public:
  void note(const boost::system::error_code& ec, const logging::Span& span) {
    if (in_burst_) return;
    in_burst_ = true;
    logging::emit(Level::Warn, kLogTarget, span,
                  "Error receiving data from the socket; continuing. Error: " + os_error_debug(ec));
  }
  void clear() { in_burst_ = false; }

 private:
  bool in_burst_ = false;
};

// Datagrams taken per receive call. Their stream bytes leave as one chunk (the
// packager sees a byte stream either way): one system call, one allocation and
// one channel send per call instead of per datagram is what lets the reader keep
// up at a high datagram rate.
constexpr unsigned kBatch = 64;
// Receive calls in a row before a long drain looks for a request.
constexpr int kCallsBeforeLook = 16;

// Room for kBatch datagrams of the largest size, reused by one reader for every
// call; only the bytes that datagrams fill are ever touched.
class DatagramSlots {
 public:
  DatagramSlots() : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kUdpBufferSize)) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov_[i] = {storage_.get() + std::size_t{i} * kUdpBufferSize, kUdpBufferSize};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Takes the datagrams queued on `fd` without waiting: how many, or -1 with errno.
  int receive(int fd) { return ::recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr); }

  std::span<const std::uint8_t> datagram(unsigned i) const {
    return {storage_.get() + std::size_t{i} * kUdpBufferSize, messages_[i].msg_len};
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> messages_{};
};

enum class Step : std::uint8_t { Drained, GoOn, End };

// What a stop's drain left on the socket when its time was up.
struct Left {
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
};

// The reader's side of one link: what it receives, where it sends, what it says.
class UdpReceiver {
 public:
  UdpReceiver(int fd, std::shared_ptr<LinkOutlet> outlet, KeepAliveWatch keep_alive, const logging::Span& span)
      : fd_(fd), outlet_(std::move(outlet)), keep_alive_(std::move(keep_alive)), span_(span) {}

  int fd() const { return fd_; }

  // One receive call and what it brought about; the stream bytes it took are
  // added to `taken`.
  Step receive_once(std::size_t& taken) {
    const int count = slots_.receive(fd_);
    if (count < 0) return failed(errno);
    // The datagrams' time of receipt: one clock read per call, not per datagram.
    const auto arrival = RawItem::Clock::now();
    transient_.clear();
    return forward(static_cast<unsigned>(count), arrival, taken);
  }

  // Takes what is queued without forwarding it, until none is left or
  // `bound` bytes were taken (a board that keeps sending cannot hold it).
  Left discard(std::size_t bound) {
    Left left;
    while (left.bytes < bound) {
      const int count = slots_.receive(fd_);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      for (unsigned i = 0; i < static_cast<unsigned>(count); ++i) left.bytes += slots_.datagram(i).size();
      left.datagrams += static_cast<std::size_t>(count);
    }
    return left;
  }

 private:
  Step failed(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return Step::Drained;
    if (error == EINTR) return Step::GoOn;
    const boost::system::error_code ec(error, boost::system::system_category());
    if (is_transient(ec)) {
      transient_.note(ec, span_);
      return Step::GoOn;
    }
    logging::emit(Level::Error, kLogTarget, span_,
                  "Error receiving data from the socket; aborting. Error: " + os_error_debug(ec));
    return Step::End;
  }

  // The stream bytes of `count` datagrams go out as one chunk; a datagram that
  // ends the reader still lets the ones before it through.
  Step forward(unsigned count, RawItem::Clock::time_point arrival, std::size_t& taken) {
    Bytes chunk;
    std::size_t total = 0;
    for (unsigned i = 0; i < count; ++i) total += slots_.datagram(i).size();
    chunk.reserve(total);
    std::string_view failure;
    for (unsigned i = 0; i < count && failure.empty(); ++i) {
      const auto datagram = slots_.datagram(i);
      if (datagram.empty())
        failure = "Error receiving data from the socket; aborting...";
      else if (datagram.size() <= kUdpHeaderSize)
        failure = "Return package is malformed, check IP address and/or firmware.";
      else
        chunk.insert(chunk.end(), datagram.begin() + kUdpHeaderSize, datagram.end());
    }
    const std::size_t size = chunk.size();
    taken += size;
    if (size > 0) {
      const auto sent = outlet_->send(std::move(chunk), arrival);
      if (!sent) {
        report_refused(sent.error(), size, span_, "Output channel dropped; aborting...");
        return Step::End;
      }
    }
    if (!failure.empty()) {
      logging::emit(Level::Error, kLogTarget, span_, failure);
      return Step::End;
    }
    if (keep_alive_.expired()) {
      logging::emit(Level::Debug, kLogTarget, span_, "Received disconnect request; aborting...");
      return Step::End;
    }
    return Step::GoOn;
  }

  int fd_;
  std::shared_ptr<LinkOutlet> outlet_;
  KeepAliveWatch keep_alive_;
  const logging::Span& span_;
  TransientErrors transient_;
  DatagramSlots slots_;
};

// --- waiting ---------------------------------------------------------------------

bool poll_once(std::span<pollfd> fds, int timeout_ms) {
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  return ready > 0 || (ready < 0 && errno != EINTR);
}

// Sleeps until datagrams (or an error) wait on the socket, or a request came:
// true for the socket.
bool wait_for_datagrams(int fd, const UdpReaderControl& control) {
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{control.wake_fd(), POLLIN, 0}};
  const bool woken = control.wake_fd() >= 0;
  const std::span<pollfd> watched(fds.data(), woken ? 2 : 1);
  for (;;) {
    if (control.request() != Request::Read) return false;
    if (!poll_once(watched, woken ? -1 : static_cast<int>(UdpReaderControl::kNoWakeLook.count()))) continue;
    if (woken && fds[1].revents != 0) control.clear_wake();
    if (fds[0].revents != 0) return true;
  }
}

// The gather pause: sleeps `pause` unless a request comes first. Datagrams do
// not wake it. True when a request came. A request that came while the reader
// took datagrams may have had its wake-up taken already by the wait before.
bool gather(const UdpReaderControl& control, Clock::duration pause) {
  if (control.request() != Request::Read) return true;
  if (control.wake_fd() < 0) {
    std::this_thread::sleep_for(pause);
    return control.request() != Request::Read;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  const timespec limit{
      static_cast<time_t>(seconds.count()),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(pause - seconds).count())};
  pollfd wake{control.wake_fd(), POLLIN, 0};
  if (::ppoll(&wake, 1, &limit, nullptr) > 0) control.clear_wake();
  return control.request() != Request::Read;
}

// Takes the queued datagrams until none is left: the stream bytes taken, or
// none when the reader ends. A long drain stops early for a request.
std::optional<std::size_t> drain(UdpReceiver& receiver, const UdpReaderControl& control) {
  std::size_t taken = 0;
  for (int calls = 1;; ++calls) {
    const Step step = receiver.receive_once(taken);
    if (step == Step::End) return std::nullopt;
    if (step == Step::Drained) return taken;
    if (calls % kCallsBeforeLook == 0 && control.request() != Request::Read) return taken;
  }
}

// A stop: what the socket holds goes into the raw stream until none is left.
// What is still there at the deadline is dropped and counted.
void drain_for_stop(UdpReceiver& receiver, const UdpReaderControl& control, const logging::Span& span) {
  std::size_t taken = 0;
  while (Clock::now() < control.deadline()) {
    if (control.request() == Request::Cancel) return;
    const Step step = receiver.receive_once(taken);
    if (step != Step::GoOn) return;
  }
  int buffer = 0;
  socklen_t length = sizeof buffer;
  if (::getsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, &length) != 0 || buffer <= 0) buffer = 1 << 20;
  const Left left = receiver.discard(static_cast<std::size_t>(buffer));
  if (left.datagrams == 0) return;
  const std::string_view drain = control.occasion() == UdpReaderControl::Occasion::Stop
                                     ? "The stop's drain of the board link"
                                     : "The drain of the dropped board link";
  logging::emit(Level::Error, kLogTarget, span,
                fmt::format("{} ran out of time: {} datagrams ({} bytes) still queued on the socket were dropped",
                            drain, left.datagrams, left.bytes),
                {{"bytes_dropped", std::to_string(left.bytes)}});
}

}  // namespace

void run_udp_reader(Connection connection, std::shared_ptr<const UdpReaderControl> control,
                    std::shared_ptr<LinkOutlet> outlet, KeepAliveWatch keep_alive, const logging::Span& span,
                    Clock::duration gather_pause) {
  const kestrova_srv::connection::UdpSocket socket = *connection.udp();
  UdpReceiver receiver(socket->native_handle(), std::move(outlet), std::move(keep_alive), span);
  for (;;) {
    if (control->request() == Request::Cancel) return;
    if (control->request() == Request::Drain) return drain_for_stop(receiver, *control, span);
    if (!wait_for_datagrams(receiver.fd(), *control)) continue;
    // Each drain runs until none is left, so a datagram that came during a
    // pause is taken by the drain after it and never waits for a later one.
    for (;;) {
      const std::optional<std::size_t> taken = drain(receiver, *control);
      if (!taken) return;
      if (*taken == 0 || *taken >= kUdpTrickleBytes || gather_pause <= Clock::duration::zero()) break;
      if (gather(*control, gather_pause)) break;
    }
  }
}

}  // namespace kestrova_srv::board_reader
