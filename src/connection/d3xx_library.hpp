// Typed calls into the run-time loaded D3XX driver library. Every call fails
// without calling anything when the library is not loaded or lacks the entry point.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrova_srv::connection::d3xx {

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
// Our own status for "no library or no such entry point".
inline constexpr FT_STATUS kNotLoaded = 0xFFFF'FFFF;

inline constexpr std::uint8_t kWritePipe = 0x02;
inline constexpr std::uint8_t kReadPipe = 0x82;
inline constexpr std::uint32_t kMaxListedDevices = 32;

struct FT_DEVICE_LIST_INFO_NODE {
  std::uint32_t Flags;
  std::uint32_t Type;
  std::uint32_t ID;
  std::uint32_t LocId;
  char SerialNumber[16];
  char Description[32];
  FT_HANDLE ftHandle;
};

FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count);
FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type, std::uint32_t* id,
                                 std::uint32_t* loc_id, void* serial_number, void* description, FT_HANDLE* handle);
FT_STATUS FT_WritePipeEx(FT_HANDLE handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                         std::uint32_t* transferred, void* overlapped);
FT_STATUS FT_ReadPipe(FT_HANDLE handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                      std::uint32_t* transferred, void* overlapped);
FT_STATUS FT_SetPipeTimeout(FT_HANDLE handle, std::uint8_t pipe, std::uint32_t timeout_ms);
FT_STATUS FT_AbortPipe(FT_HANDLE handle, std::uint8_t pipe);
FT_STATUS FT_Close(FT_HANDLE handle);

// The device list: the count, then a table sized from it (a fixed table would
// overflow when more devices are attached than it holds). Nothing on failure.
std::optional<std::vector<FT_DEVICE_LIST_INFO_NODE>> read_device_list();

}  // namespace kestrova_srv::connection::d3xx
