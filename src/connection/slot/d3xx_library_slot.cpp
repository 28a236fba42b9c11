/*
 * Keeps one library handle and a cache of its looked-up symbols in a process-wide slot, each
 * function taking the slot's mutex; entry_point returns nothing until load has succeeded.
 */
#include "connection/slot/d3xx_library_slot.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace kestrova_srv::connection::d3xx_slot {

namespace {

struct Slot {
  std::mutex mutex;
  void* library = nullptr;
  std::map<std::string, void*, std::less<>> entry_points;
};

Slot& slot() {
  static Slot* instance = new Slot();  // never destroyed: entry points may be used during exit
  return *instance;
}

}  // namespace

bool load(const char* file) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.library != nullptr) return true;
  // RTLD_NOW makes a library with unresolved symbols fail here rather than at a later call.
  s.library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  return s.library != nullptr;
}

bool loaded() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.library != nullptr;
}

void* entry_point(const char* name) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.library == nullptr) return nullptr;
  auto found = s.entry_points.find(name);
  if (found != s.entry_points.end()) return found->second;
  void* symbol = dlsym(s.library, name);
  // Only found symbols are cached, so a missing name is looked up again on each call.
  if (symbol != nullptr) s.entry_points.emplace(name, symbol);
  return symbol;
}

void unload() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.library != nullptr) dlclose(s.library);
  s.library = nullptr;
  // Cleared with the handle, since remembered addresses point into the unloaded library.
  s.entry_points.clear();
}

}  // namespace kestrova_srv::connection::d3xx_slot
