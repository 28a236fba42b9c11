// The bytes of a decompressed item. Its room is left as the allocator gives it:
// inflate writes every byte the item keeps, so zeroing megabytes of it first
// would only be a second pass over memory that is about to be written.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velloc::calibration {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  // A value-initialising construct with no arguments becomes a default one.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Buffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace velloc::calibration
