/*
 * Implements the link socket directly over a descriptor. Sockets made by bind or take_over are
 * registered in OpenSockets, whose fork handlers point each registered number at /dev/null in a
 * child. Each socket's shared_mutex lets sends, connect and queries run together, while close
 * takes it alone and deregisters the number. endpoint_of and comes_from wrap raw address queries,
 * and the two free functions format endpoints and OS errors.
 */
#include "connection/udp_link.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "common/debug_text.hpp"

namespace kestrova_srv::connection {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// The link sockets open in this process. A child forked from it gets each of
// them replaced by /dev/null: the child has no reader for them, and the port
// it would hold is one the parent may want to bind again.
class OpenSockets {
 public:
  // Never destroyed: a socket may close during exit.
  static OpenSockets& get() {
    static auto* sockets = new OpenSockets;
    return *sockets;
  }

  // A new close-on-exec datagram socket, known before any fork can copy it.
  int open(int family) {
    // The lock spans creation and registration. The fork prepare handler takes the same mutex, so
    // a fork sees the descriptor either not yet created or already registered.
    const std::lock_guard lock(mutex_);
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) fds_.insert(fd);
    return fd;
  }

  // A close-on-exec copy of `fd`, known before any fork can copy it.
  int duplicate(int fd) {
    const std::lock_guard lock(mutex_);
    // F_DUPFD_CLOEXEC takes the lowest free number at or above 0 and sets close-on-exec in the
    // same step.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) fds_.insert(copy);
    return copy;
  }

  void close(int fd) {
    const std::lock_guard lock(mutex_);
    // Erasing and closing happen under one lock, so a fork never finds a closed number still
    // registered. The child handler could otherwise dup over whatever reused that number.
    fds_.erase(fd);
    ::close(fd);
  }

 private:
  // Runs once, on the first get(), so the handlers are registered exactly once.
  OpenSockets() { pthread_atfork(&prepare, &parent, &child); }

  // The mutex is held across fork, so fds_ cannot change mid-fork. Both the parent and the child
  // release it afterwards.
  static void prepare() { get().mutex_.lock(); }
  static void parent() { get().mutex_.unlock(); }
  static void child() {
    OpenSockets& self = get();
    // dup3 swaps each socket for /dev/null in one step and keeps the number occupied. It also
    // keeps close-on-exec set. If /dev/null cannot be opened, the sockets are closed instead.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int fd : self.fds_) {
      if (null >= 0)
        ::dup3(null, fd, O_CLOEXEC);
      else
        ::close(fd);
    }
    if (null >= 0) ::close(null);
    // The child's numbers no longer name link sockets, so they are dropped from the registry.
    self.fds_.clear();
    self.mutex_.unlock();
  }

  std::mutex mutex_;
  std::set<int> fds_;
};

udp::endpoint endpoint_of(int fd, int (*query)(int, sockaddr*, socklen_t*), error_code& ec) {
  udp::endpoint endpoint;
  // The query fills up to the endpoint's capacity and reports the real length, which resize then
  // applies. A negative fd gives EBADF without a call.
  auto size = static_cast<socklen_t>(endpoint.capacity());
  if (fd < 0 || query(fd, endpoint.data(), &size) != 0) {
    ec = fd < 0 ? error_code(EBADF, boost::system::system_category()) : last_error();
    return {};
  }
  endpoint.resize(size);
  ec = {};
  return endpoint;
}

// Whether the next datagram queued on `fd` came from `sender`, without taking it.
bool comes_from(int fd, const udp::endpoint& sender) {
  std::uint8_t first = 0;
  udp::endpoint from;
  auto size = static_cast<socklen_t>(from.capacity());
  // MSG_PEEK leaves the datagram queued, and a one-byte buffer suffices because only the sender is
  // needed. With MSG_DONTWAIT an empty queue fails with EAGAIN, which yields false.
  if (::recvfrom(fd, &first, sizeof first, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC, from.data(), &size) < 0) return false;
  from.resize(size);
  return from == sender;
}

}  // namespace

common::Result<std::shared_ptr<UdpLinkSocket>, error_code> UdpLinkSocket::bind(const Endpoint& receiver) {
  const int fd = OpenSockets::get().open(receiver.protocol().family());
  if (fd < 0) return common::Err{last_error()};
  // Wrapping the descriptor before setsockopt and bind means an early return on a failed bind
  // still closes and deregisters it through the destructor.
  std::shared_ptr<UdpLinkSocket> socket(new UdpLinkSocket(fd));
  // Asked for before binding. A refusal of the forced size leaves the size
  // capped at net.core.rmem_max, which still works (the link warns of it).
  const int request = kReceiveBufferRequest;
  // The forced size is tried first. If it is refused, the capped SO_RCVBUF is tried, and its
  // result is ignored.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof request) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
  if (::bind(fd, receiver.data(), static_cast<socklen_t>(receiver.size())) != 0) return common::Err{last_error()};
  return socket;
}

common::Result<std::shared_ptr<UdpLinkSocket>, error_code> UdpLinkSocket::take_over(const UdpLinkSocket& held) {
  // The shared lock keeps a concurrent close of held from freeing its number during the dup.
  const std::shared_lock lock(held.mutex_);
  if (held.fd_ < 0) return common::Err{error_code(EBADF, boost::system::system_category())};
  const int fd = OpenSockets::get().duplicate(held.fd_);
  if (fd < 0) return common::Err{last_error()};
  // The new descriptor refers to the same open socket, so it shares the binding, the connection
  // and the receive queue.
  return std::shared_ptr<UdpLinkSocket>(new UdpLinkSocket(fd));
}

UdpLinkSocket::~UdpLinkSocket() { close(); }

error_code UdpLinkSocket::connect(const Endpoint& board) {
  const std::shared_lock lock(mutex_);
  if (::connect(fd_, board.data(), static_cast<socklen_t>(board.size())) != 0) return last_error();
  return {};
}

common::Result<std::size_t, error_code> UdpLinkSocket::try_send(std::span<const std::uint8_t> data) const {
  const std::shared_lock lock(mutex_);
  if (fd_ < 0) return common::Err{error_code(EBADF, boost::system::system_category())};
  for (;;) {
    // MSG_NOSIGNAL avoids SIGPIPE. Only EINTR retries; anything else, including EAGAIN, is
    // returned as an error.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return common::Err{last_error()};
  }
}

common::Result<std::size_t, error_code> UdpLinkSocket::send(std::span<const std::uint8_t> data,
                                                            std::chrono::milliseconds limit) const {
  // The deadline is fixed before the lock is taken, so time spent waiting for it counts against
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::shared_lock lock(mutex_);
  if (fd_ < 0) return common::Err{error_code(EBADF, boost::system::system_category())};
  for (;;) {
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::Err{last_error()};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Example: with a 1000 ms limit and a full buffer, each round polls for up to the time left
    // and then retries the send. After about 1000 ms the call returns EAGAIN.
    if (left.count() <= 0) return common::Err{error_code(EAGAIN, boost::system::system_category())};
    // The poll result is ignored, since the loop retries the send and recomputes the time left
    // either way.
    pollfd room{fd_, POLLOUT, 0};
    (void)::poll(&room, 1, static_cast<int>(left.count()));
  }
}

void UdpLinkSocket::close() {
  const std::unique_lock lock(mutex_);
  // A second close finds fd_ at -1 and returns.
  if (fd_ < 0) return;
  OpenSockets::get().close(fd_);
  fd_ = -1;
}

UdpLinkSocket::Endpoint UdpLinkSocket::local_endpoint(error_code& ec) const {
  const std::shared_lock lock(mutex_);
  return endpoint_of(fd_, &::getsockname, ec);
}

UdpLinkSocket::Endpoint UdpLinkSocket::remote_endpoint(error_code& ec) const {
  const std::shared_lock lock(mutex_);
  return endpoint_of(fd_, &::getpeername, ec);
}

UdpLinkSocket::Endpoint UdpLinkSocket::local_endpoint() const {
  error_code ignored;
  return local_endpoint(ignored);
}

std::size_t UdpLinkSocket::receive_buffer_size() const {
  const std::shared_lock lock(mutex_);
  int size = 0;
  socklen_t length = sizeof size;
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size < 0) return 0;
  return static_cast<std::size_t>(size);
}

std::size_t UdpLinkSocket::available() const {
  const std::shared_lock lock(mutex_);
  int size = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &size) != 0 || size < 0) return 0;
  return static_cast<std::size_t>(size);
}

UdpLinkSocket::Unread UdpLinkSocket::discard_queued(const Endpoint* kept_from) const {
  // The bound is read before taking the lock, because receive_buffer_size takes the same shared
  // lock itself. Taking a shared_mutex twice in one thread is not allowed. The minimum of 1 lets
  // the loop run even when the size reads as 0.
  const std::size_t bound = std::max<std::size_t>(receive_buffer_size(), 1);
  const std::shared_lock lock(mutex_);
  Unread unread;
  while (fd_ >= 0 && unread.bytes < bound) {
    std::uint8_t first = 0;
    // The peek happens before the take, so the first datagram from kept_from and everything behind
    // it stay queued.
    if (kept_from != nullptr && comes_from(fd_, *kept_from)) break;
    // With MSG_TRUNC a datagram socket tells the whole length of a datagram
    // that did not fit.
    const ssize_t length = ::recv(fd_, &first, sizeof first, MSG_DONTWAIT | MSG_TRUNC);
    // An error that an ICMP message left on the socket takes no datagram with it.
    if (length < 0 && (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH))
      continue;
    // EAGAIN (empty queue) or any other error ends the loop.
    if (length < 0) break;
    ++unread.datagrams;
    // MSG_TRUNC makes length the full datagram size. For example, with a bound of 1, the first
    // non-empty datagram ends the loop, while empty ones add 0 and the loop continues.
    unread.bytes += static_cast<std::size_t>(length);
  }
  return unread;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // IPv6 addresses are bracketed so the port's colon stays distinct.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string os_error_debug(const error_code& error) {
  // The doubled braces are fmt's escape for literal braces.
  return fmt::format("Os {{ code: {}, message: {} }}", error.value(), common::debug_quote(error.message()));
}

}  // namespace kestrova_srv::connection
