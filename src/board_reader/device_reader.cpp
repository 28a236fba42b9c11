/*
 * Runs a serial, D2XX or D3XX reader on the calling thread, inside a private io_context. Loop
 * holds the outlet, the keep-alive, one buffer reused for every read and the IdlePacer. Each
 * device loop reads into that buffer, forwards reads that carry data and paces those that do not.
 * It stops on a device error, a refused send or once unwanted() turns true. device_loop picks the
 * loop that matches the connection, and run_device_reader spawns it and runs the context until it
 * ends.
 */
#include "board_reader/device_reader.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <span>
#include <string>

#include "board_reader/board_reader.hpp"
#include "board_reader/idle_pacer.hpp"
#include "board_reader/log.hpp"

namespace kestrova_srv::board_reader {

namespace asio = boost::asio;
using kestrova_srv::connection::ConnectionError;
using kestrova_srv::connection::D2xxConnection;
using kestrova_srv::connection::D3xxConnection;
using kestrova_srv::connection::Readiness;
using kestrova_srv::connection::SerialConnection;
using logging::Level;

namespace {

// Caps each wait for input, so that a silent port still reaches the unwanted() test at least every
// 10 ms.
constexpr auto kSerialWait = std::chrono::milliseconds(10);
// The two bytes that carries_data compares a read against.
constexpr std::array<std::uint8_t, 2> kIdleWord = {0xFA, 0xCE};

constexpr std::string_view kOutputDropped = "Output channel dropped; aborting...";
constexpr std::string_view kDisconnectRequest = "Received disconnect request; aborting...";

// The loop's events stand outside the reader's span; each names its caller's place in the source.
void log(Level level, std::string_view text, std::source_location at = std::source_location::current()) {
  // An empty Span keeps these events outside the reader's span; `at` carries the caller's place
  // through.
  logging::emit(level, kLogTarget, logging::Span(), text, {}, at);
}

struct Loop {
  Loop(std::shared_ptr<LinkOutlet> link_outlet, KeepAliveWatch watch)
      : outlet(std::move(link_outlet)), keep_alive(std::move(watch)), buffer(kDeviceBufferSize) {}

  std::shared_ptr<LinkOutlet> outlet;
  KeepAliveWatch keep_alive;
  Bytes buffer;  // one per reader, reused for every read
  IdlePacer pacer;

  // Sends what a read brought; false (and logged) when nobody receives any
  // more or the link has ended.
  bool forward(std::size_t size) {
    const auto arrival = RawItem::Clock::now();
    // Copies only the first `size` bytes into a chunk of its own, so the buffer can take the next
    // read at once.
    const auto sent =
        outlet->send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), arrival);
    if (sent) return true;
    // A refusal because no receiver is left is logged at DEBUG with kOutputDropped; one because
    // the link has ended is logged at WARN with the byte count.
    report_refused(sent.error(), size, logging::Span(), kOutputDropped);
    return false;
  }

  // True when every receiver is gone or the keep-alive's owner has been dropped.
  bool unwanted() const { return outlet->receivers_gone() || keep_alive.expired(); }
};

asio::awaitable<void> serial_loop(SerialConnection serial, Loop& loop) {
  for (;;) {
    const auto started = IdlePacer::Clock::now();
    const Readiness ready = serial.wait_readable(kSerialWait);
    if (ready == Readiness::Gone) {
      log(Level::Error, "Error receiving data from the socket; aborting...");
      co_return;
    }
    bool forwarded = false;
    // Reads only when the port says it is readable; a Timeout from the read itself counts as an
    // empty read, not a failure.
    if (ready == Readiness::Readable) {
      auto read = co_await serial.recv(loop.buffer);
      if (!read && read.error() != ConnectionError::Timeout) {
        log(Level::Error, "Error receiving data from the socket; aborting...");
        co_return;
      }
      if (read && *read > 0) {
        if (!loop.forward(*read)) co_return;
        forwarded = true;
      }
    }
    // A wait that used its full 10 ms is at least kQuickRead long, so the pacer does not sleep
    // after it; only an empty round that came back at once gets a pause.
    if (forwarded)
      loop.pacer.brought_data();
    else
      loop.pacer.brought_nothing(started);
    // Tested after every round, so a dropped keep-alive ends the reader within one wait plus one
    // read.
    if (loop.unwanted()) {
      log(Level::Debug, kOutputDropped);
      co_return;
    }
  }
}

asio::awaitable<void> d2xx_loop(D2xxConnection d2xx, Loop& loop) {
  for (;;) {
    const auto started = IdlePacer::Clock::now();
    auto read = co_await d2xx.recv(loop.buffer);
    // A Timeout is an empty read and the loop goes on; any other error ends the reader.
    if (!read && read.error() != ConnectionError::Timeout) {
      log(Level::Error, "Error receiving data from the device; aborting...");
      co_return;
    }
    if (read && *read > 0) {
      if (!loop.forward(*read)) co_return;
      loop.pacer.brought_data();
    } else {
      loop.pacer.brought_nothing(started);
    }
    if (loop.unwanted()) {
      log(Level::Debug, kDisconnectRequest);
      co_return;
    }
  }
}

// The board sends its idle word while it has nothing to say: a read of just
// that word carries nothing, and neither does a read of a single byte.
bool carries_data(std::span<const std::uint8_t> read) {
  // A read of 0 or 1 byte, or one equal to kIdleWord, carries nothing; a 3-byte read that begins
  // with kIdleWord still carries data.
  if (read.size() < 2) return false;
  return !(read.size() == kIdleWord.size() && std::equal(read.begin(), read.end(), kIdleWord.begin()));
}

asio::awaitable<void> d3xx_loop(D3xxConnection d3xx, Loop& loop) {
  for (;;) {
    // Tested before each read, so a keep-alive dropped before the first read ends the loop without
    // reading at all.
    if (loop.unwanted()) {
      log(Level::Debug, kDisconnectRequest);
      co_return;
    }
    const auto started = IdlePacer::Clock::now();
    auto read = co_await d3xx.recv(loop.buffer);
    if (!read && read.error() != ConnectionError::Timeout) {
      log(Level::Error, "Error receiving data from the device; aborting...");
      co_return;
    }
    // Here `!read` can only be a Timeout, since other errors returned above; short and idle-word
    // reads are paced like empty ones and never forwarded.
    if (!read || !carries_data(std::span(loop.buffer.data(), *read))) {
      loop.pacer.brought_nothing(started);
      continue;
    }
    if (!loop.forward(*read)) co_return;
    loop.pacer.brought_data();
  }
}

// Loop is taken by value so it lives in this coroutine's frame while the inner loops hold it by
// reference; a connection of none of the three kinds returns at once.
asio::awaitable<void> device_loop(Connection connection, Loop loop) {
  if (const auto* serial = connection.serial()) co_await serial_loop(*serial, loop);
  if (const auto* d2xx = connection.d2xx()) co_await d2xx_loop(*d2xx, loop);
  if (const auto* d3xx = connection.d3xx()) co_await d3xx_loop(*d3xx, loop);
}

}  // namespace

void run_device_reader(Connection connection, std::shared_ptr<LinkOutlet> outlet, KeepAliveWatch keep_alive) {
  asio::io_context ioc;
  // This only builds the coroutine; it starts once co_spawn schedules it on `ioc`.
  auto loop = device_loop(std::move(connection), Loop(std::move(outlet), std::move(keep_alive)));
  asio::co_spawn(ioc, std::move(loop), [](std::exception_ptr failure) {
    // Only a device call that could not be made ends up here (the blocking pool
    // closes at exit).
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logging::emit(Level::Error, kLogTarget, logging::Span(), "Connection reader failed", {{"error", e.what()}});
    } catch (...) {
      logging::emit(Level::Error, kLogTarget, logging::Span(), "Connection reader failed");
    }
  });
  // Blocks the calling thread until the loop has ended and no device call is pending, so the
  // caller's close of the outlet comes after the last send.
  ioc.run();
}

}  // namespace kestrova_srv::board_reader
