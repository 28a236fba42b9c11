// Replaces the process's operator new to watch the size of every allocation:
// include it in one source of a test executable of its own (named in ALONE),
// so that the replacement reaches no other test.
//
//   testsupport::allocations::largest = 0;
//   parse(...);
//   EXPECT_LE(testsupport::allocations::largest.load(), budget);
//
// An allocation above `refused_above` is refused with std::bad_alloc without
// being made, so that a fault sizing a buffer from damaged input fails its
// test instead of taking the machine's memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace testsupport::allocations {

// The largest single allocation since it was last set to 0.
inline std::atomic<std::size_t> largest{0};
inline std::atomic<std::size_t> refused_above{std::numeric_limits<std::size_t>::max()};

}  // namespace testsupport::allocations

// Once inlined, GCC pairs the library's operator new with the free() below and
// warns, although this replaces that operator with one that calls malloc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  std::size_t seen = testsupport::allocations::largest.load(std::memory_order_relaxed);
  while (size > seen &&
         !testsupport::allocations::largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (size > testsupport::allocations::refused_above.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
