#include "runtime/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

namespace kestrova_srv::runtime {

namespace asio = boost::asio;

namespace {

// What the signal handler may touch: lock-free atomics in static storage that
// is never destroyed (all trivially destructible), and eventfds that are never
// closed, so that a handler racing with a watch's end never writes into a file
// descriptor number that was meanwhile reused for something else.
enum SlotState : int { kFree, kClaimed, kActive };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<int> fd{-1};  // made on first use of the slot, reused by later watches
};

Slot g_slots[InterruptWatch::kMaxWatches];

// The handler in place before ours. Replaced when ours is put back in front of
// a newer one; the old record is leaked on purpose, a handler may be reading it.
std::atomic<const struct sigaction*> g_previous{nullptr};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const struct sigaction*>::is_always_lock_free);

std::mutex& install_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A forked child keeps the handler but none of the parent's watches: their
// slots become free, and the eventfds they held, which the child shares with
// the parent, are closed in the child (a slot makes a new one on its next
// use), so that an interrupt of the child never wakes the parent's watches,
// nor one of the parent the child's. No fork comes while a handler is put in.
void lock_installing() { install_mutex().lock(); }
void unlock_installing() { install_mutex().unlock(); }
void forget_watches_in_child() {
  for (auto& slot : g_slots) {
    slot.state.store(kFree, std::memory_order_release);
    const int fd = slot.fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
  }
  install_mutex().unlock();
}

void watch_forks() {
  static const bool watching = pthread_atfork(&lock_installing, &unlock_installing, &forget_watches_in_child) == 0;
  (void)watching;
}

void chain(const struct sigaction* previous, int signal, siginfo_t* info, void* context) {
  if (previous == nullptr) return;
  if ((previous->sa_flags & SA_SIGINFO) != 0) {
    if (previous->sa_sigaction != nullptr) previous->sa_sigaction(signal, info, context);
    return;
  }
  auto handler = previous->sa_handler;
  if (handler != SIG_DFL && handler != SIG_IGN && handler != nullptr) handler(signal);
}

extern "C" void on_interrupt(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const std::uint64_t one = 1;
  for (auto& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kActive) continue;
    const int fd = slot.fd.load(std::memory_order_acquire);
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  errno = saved_errno;
  chain(g_previous.load(std::memory_order_acquire), signal, info, context);
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_interrupt;
}

bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Puts our handler in front of whatever is installed now, unless it is ours.
// An ignored interrupt stays ignored: whoever started the program in the
// background (or under nohup) meant no Ctrl+C to reach it.
bool ensure_installed() {
  watch_forks();
  std::lock_guard lock(install_mutex());
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return false;
  if (is_ours(current) || is_ignored(current)) return true;

  const bool chains = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
  struct sigaction ours {};
  ours.sa_sigaction = &on_interrupt;
  ours.sa_mask = current.sa_mask;
  // Behave towards interrupted system calls as the handler we chain to does:
  // Python relies on them failing with EINTR to run its handlers promptly.
  ours.sa_flags = SA_SIGINFO | (chains ? current.sa_flags & (SA_ONSTACK | SA_RESTART | SA_NODEFER) : SA_RESTART);
  g_previous.store(chains ? new struct sigaction(current) : nullptr, std::memory_order_release);
  return ::sigaction(SIGINT, &ours, nullptr) == 0;
}

// Empties the eventfd's counter; how many interrupts it held.
std::uint64_t drain(int fd) {
  std::uint64_t count = 0;
  if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
  return count;
}

}  // namespace

struct InterruptWatch::Impl {
  Impl(const asio::any_io_executor& executor, std::size_t index) : slot(index), descriptor(executor) {}
  ~Impl() {
    boost::system::error_code ignored;
    descriptor.close(ignored);
    g_slots[slot].state.store(kFree, std::memory_order_release);
  }

  std::size_t slot;
  asio::posix::stream_descriptor descriptor;  // a duplicate of the slot's eventfd
  pid_t owner = ::getpid();
};

InterruptWatch::InterruptWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptWatch::InterruptWatch(InterruptWatch&&) noexcept = default;
InterruptWatch& InterruptWatch::operator=(InterruptWatch&&) noexcept = default;
// A watch copied into a forked child is left as it is: its slot may belong to
// one of the child's watches by now, and its descriptor is registered with the
// parent's io_context, whose registrations the child shares.
InterruptWatch::~InterruptWatch() {
  if (impl_ && impl_->owner != ::getpid()) (void)impl_.release();
}

common::Result<InterruptWatch, InterruptWatchError> InterruptWatch::start(const asio::any_io_executor& executor) {
  if (!ensure_installed()) return common::Err{InterruptWatchError{}};
  for (std::size_t index = 0; index < kMaxWatches; ++index) {
    Slot& slot = g_slots[index];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
    int fd = slot.fd.load(std::memory_order_acquire);
    if (fd < 0) {
      fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) {
        slot.state.store(kFree, std::memory_order_release);
        return common::Err{InterruptWatchError{}};
      }
      slot.fd.store(fd, std::memory_order_release);
    }
    (void)drain(fd);  // interrupts seen by the slot's previous watch
    // The watch closes its own duplicate; the slot's descriptor stays open.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      slot.state.store(kFree, std::memory_order_release);
      return common::Err{InterruptWatchError{}};
    }
    auto impl = std::make_unique<Impl>(executor, index);  // frees the slot again if we fail below
    boost::system::error_code ec;
    impl->descriptor.assign(own, ec);
    if (ec) {
      ::close(own);
      return common::Err{InterruptWatchError{}};
    }
    slot.state.store(kActive, std::memory_order_release);
    return InterruptWatch(std::move(impl));
  }
  return common::Err{InterruptWatchError{}};
}

bool InterruptWatch::pending() const {
  pollfd ready{impl_->descriptor.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

asio::awaitable<bool> InterruptWatch::wait() {
  auto& descriptor = impl_->descriptor;
  for (;;) {
    auto [ec] =
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (drain(descriptor.native_handle()) > 0) co_return true;
  }
}

}  // namespace kestrova_srv::runtime
