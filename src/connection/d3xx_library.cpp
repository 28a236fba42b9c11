/*
 * Gives each D3XX entry point a typed wrapper that looks its symbol up by name in the shared
 * library slot on every call and returns kNotLoaded when the slot has no such symbol.
 * read_device_list builds on two of these wrappers to return the attached devices as a vector.
 */
#include "connection/d3xx_library.hpp"

#include <algorithm>
#include <utility>

#include "connection/slot/d3xx_library_slot.hpp"

namespace kestrova_srv::connection::d3xx {

namespace {

// Params spells out the entry point's exact parameter types, so the symbol is cast to the right
// function type; Args only carries the caller's values through.
template <class... Params, class... Args>
FT_STATUS call(const char* name, Args&&... args) {
  using Entry = FT_STATUS (*)(Params...);
  void* symbol = d3xx_slot::entry_point(name);
  // With no symbol nothing is called at all, and the caller gets kNotLoaded, which differs from
  // FT_OK and so counts as a failure everywhere.
  if (symbol == nullptr) return kNotLoaded;
  return reinterpret_cast<Entry>(symbol)(std::forward<Args>(args)...);
}

}  // namespace

FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) {
  return call<std::uint32_t*>("FT_CreateDeviceInfoList", count);
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) {
  return call<FT_DEVICE_LIST_INFO_NODE*, std::uint32_t*>("FT_GetDeviceInfoList", list, count);
}

FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type, std::uint32_t* id,
                                 std::uint32_t* loc_id, void* serial_number, void* description, FT_HANDLE* handle) {
  return call<std::uint32_t, std::uint32_t*, std::uint32_t*, std::uint32_t*, std::uint32_t*, void*, void*, FT_HANDLE*>(
      "FT_GetDeviceInfoDetail", index, flags, type, id, loc_id, serial_number, description, handle);
}

FT_STATUS FT_WritePipeEx(FT_HANDLE handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                         std::uint32_t* transferred, void* overlapped) {
  return call<FT_HANDLE, std::uint8_t, std::uint8_t*, std::uint32_t, std::uint32_t*, void*>(
      "FT_WritePipeEx", handle, pipe, buffer, length, transferred, overlapped);
}

FT_STATUS FT_ReadPipe(FT_HANDLE handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                      std::uint32_t* transferred, void* overlapped) {
  return call<FT_HANDLE, std::uint8_t, std::uint8_t*, std::uint32_t, std::uint32_t*, void*>(
      "FT_ReadPipe", handle, pipe, buffer, length, transferred, overlapped);
}

FT_STATUS FT_SetPipeTimeout(FT_HANDLE handle, std::uint8_t pipe, std::uint32_t timeout_ms) {
  return call<FT_HANDLE, std::uint8_t, std::uint32_t>("FT_SetPipeTimeout", handle, pipe, timeout_ms);
}

FT_STATUS FT_AbortPipe(FT_HANDLE handle, std::uint8_t pipe) {
  return call<FT_HANDLE, std::uint8_t>("FT_AbortPipe", handle, pipe);
}

FT_STATUS FT_Close(FT_HANDLE handle) { return call<FT_HANDLE>("FT_Close", handle); }

std::optional<std::vector<FT_DEVICE_LIST_INFO_NODE>> read_device_list() {
  std::uint32_t count = 0;
  if (FT_CreateDeviceInfoList(&count) != FT_OK) return std::nullopt;
  // The table holds at least kMaxListedDevices entries, and more when more are counted: a count of
  // 3 gives 32 entries, a count of 40 gives 40.
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(std::max(count, kMaxListedDevices), FT_DEVICE_LIST_INFO_NODE{});
  auto filled = static_cast<std::uint32_t>(nodes.size());
  if (FT_GetDeviceInfoList(nodes.data(), &filled) != FT_OK) return std::nullopt;
  // Keeps no more entries than the library filled and no more than were counted, so with a count
  // of 3 and 32 slots only 3 remain.
  nodes.resize(std::min(filled, count));
  return nodes;
}

}  // namespace kestrova_srv::connection::d3xx
