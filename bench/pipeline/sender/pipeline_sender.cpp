// The board of the load runs, in a process of its own: streams numbered
// self-checking events (event_stream.hpp) over loopback UDP as datagrams of a
// 16-byte header and up to 1456 bytes of stream (or the payload size given), so
// events span datagrams, paced by a token bucket; batches of datagrams go out
// with one sendmmsg call each.
//
//   pipeline_sender <event_size> <bytes_per_second> <events> [payload_bytes [cpu,cpu,...]]
//
// It binds 127.0.0.1:0 and prints "port <n>", waits for "go <receiver port>" on
// its standard input, sends, and prints "sent <events> <bytes> <seconds>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/pipeline/event_stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kDefaultPayloadSize = 1456;
constexpr std::size_t kMaxPayloadSize = 65507 - kHeaderSize;  // the largest UDP datagram over IPv4
// Datagrams per sendmmsg call, and the bucket's depth: short bursts, as a board's
// network interface sends them, but deep enough that a sender descheduled for a
// moment on a busy machine catches up instead of falling behind its rate.
constexpr std::size_t kBatch = 32;
constexpr double kBucketDatagrams = 64;
constexpr double kBucketSeconds = 2e-3;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pipeline_sender: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

void pin(const char* list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    const long cpu = std::strtol(at, &end, 10);
    if (end == at) break;
    CPU_SET(static_cast<int>(cpu), &set);
    at = *end == ',' ? end + 1 : end;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("sched_setaffinity");
}

// The stream, produced one event at a time into a window that datagrams point into.
class Stream {
 public:
  Stream(std::size_t event_size, std::uint64_t events, std::size_t payload)
      : event_size_(event_size), events_(events), payload_(payload), filler_(event_size) {
    // A whole batch taken, the part of an event beyond it and one more event.
    window_.resize(payload * (kBatch + 1) + 2 * event_size);
  }

  // Up to one payload of the stream's next part; empty at its end. The bytes
  // stay in place until `release`.
  std::size_t take(const std::uint8_t*& data) {
    while (end_ - start_ - taken_ < payload_ && next_ < events_) {
      pipeline_load::write_event(window_.data() + end_, next_++, event_size_, filler_);
      end_ += event_size_;
    }
    const std::size_t n = std::min(payload_, end_ - start_ - taken_);
    data = window_.data() + start_ + taken_;
    taken_ += n;
    return n;
  }
  // Every byte taken has been sent.
  void release() {
    start_ += taken_;
    taken_ = 0;
    std::memmove(window_.data(), window_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }

 private:
  std::size_t event_size_;
  std::uint64_t events_;
  std::size_t payload_;
  pipeline_load::Filler filler_;
  std::vector<std::uint8_t> window_;
  std::size_t start_ = 0, end_ = 0, taken_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pipeline_sender <event_size> <bytes_per_second> <events> [payload [cpus]]\n");
    return 2;
  }
  const std::size_t event_size = std::strtoull(argv[1], nullptr, 10);
  const double rate = std::strtod(argv[2], nullptr);
  const std::uint64_t events = std::strtoull(argv[3], nullptr, 10);
  const std::size_t payload = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : kDefaultPayloadSize;
  if (event_size < pipeline_load::kMinEventSize || event_size >= pipeline_load::kMaxEventSize || !(rate > 0) ||
      payload == 0 || payload > kMaxPayloadSize) {
    std::fprintf(stderr, "pipeline_sender: bad event size, rate or payload size\n");
    return 2;
  }
  if (argc > 5) pin(argv[5]);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) fail("bind");
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) fail("getsockname");
  std::printf("port %u\n", static_cast<unsigned>(ntohs(self.sin_port)));
  std::fflush(stdout);

  unsigned receiver_port = 0;
  if (std::scanf(" go %u", &receiver_port) != 1) return 3;
  sockaddr_in receiver{};
  receiver.sin_family = AF_INET;
  receiver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  receiver.sin_port = htons(static_cast<std::uint16_t>(receiver_port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&receiver), sizeof receiver) != 0) fail("connect");

  Stream stream(event_size, events, payload);
  std::vector<std::array<std::uint8_t, kHeaderSize>> headers(kBatch);
  std::vector<iovec> iov(2 * kBatch);
  std::vector<mmsghdr> messages(kBatch);
  std::uint64_t datagrams = 0, bytes = 0;

  const auto start = Clock::now();
  auto last = start;
  double tokens = static_cast<double>(payload * kBatch);
  const double depth = std::max(static_cast<double>(payload) * kBucketDatagrams, rate * kBucketSeconds);
  bool done = false;
  while (!done) {
    const auto now = Clock::now();
    tokens = std::min(depth, tokens + rate * std::chrono::duration<double>(now - last).count());
    last = now;
    if (tokens < static_cast<double>(payload)) {
      // Sleeps for what one datagram needs; a short wait only yields.
      const double wait = (static_cast<double>(payload) - tokens) / rate;
      if (wait > 50e-6) {
        const timespec pause{0, static_cast<long>(wait * 1e9)};
        ::nanosleep(&pause, nullptr);
      } else {
        sched_yield();
      }
      continue;
    }
    const std::size_t want =
        std::min<std::size_t>(kBatch, static_cast<std::size_t>(tokens / static_cast<double>(payload)));
    std::size_t count = 0;
    std::size_t batch_bytes = 0;
    for (; count < want; ++count) {
      const std::uint8_t* data = nullptr;
      const std::size_t n = stream.take(data);
      if (n == 0) {
        done = true;
        break;
      }
      std::memcpy(headers[count].data(), &datagrams, sizeof datagrams);
      ++datagrams;
      iov[2 * count] = {headers[count].data(), kHeaderSize};
      iov[2 * count + 1] = {const_cast<std::uint8_t*>(data), n};
      messages[count] = {};
      messages[count].msg_hdr.msg_iov = &iov[2 * count];
      messages[count].msg_hdr.msg_iovlen = 2;
      batch_bytes += n;
    }
    for (std::size_t sent = 0; sent < count;) {
      const int n = ::sendmmsg(fd, messages.data() + sent, static_cast<unsigned>(count - sent), 0);
      if (n < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
        fail("sendmmsg");
      }
      sent += static_cast<std::size_t>(n);
    }
    stream.release();
    tokens -= static_cast<double>(batch_bytes);
    bytes += batch_bytes;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent %llu %llu %.6f\n", static_cast<unsigned long long>(events), static_cast<unsigned long long>(bytes),
              seconds);
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
