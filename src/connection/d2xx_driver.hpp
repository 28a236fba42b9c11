// The USB serial-converter driver operations that the D2XX link and listing use,
// behind an interface so that tests can script the device. Names follow the
// driver's C API; statuses are 0 for success and anything else for failure,
// and no caller looks at which failure it was.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrova_srv::connection::d2xx {

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_IO_ERROR = 3;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 4;
inline constexpr FT_STATUS FT_OTHER_ERROR = 5;

inline constexpr std::uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr std::uint32_t FT_FLAGS_OPENED = 1;
inline constexpr std::uint32_t FT_FLAGS_HISPEED = 2;
inline constexpr std::uint8_t FT_BITS_8 = 8;
inline constexpr std::uint8_t FT_STOP_BITS_1 = 0;
inline constexpr std::uint8_t FT_PARITY_NONE = 0;
inline constexpr std::uint16_t FT_FLOW_NONE = 0x0000;
inline constexpr std::uint16_t FT_FLOW_RTS_CTS = 0x0100;
inline constexpr std::uint32_t FT_PURGE_RX = 1;
inline constexpr std::uint32_t FT_PURGE_TX = 2;

// Chip families, in the order the device list sorts them.
enum FtDeviceType : std::uint32_t {
  FT_DEVICE_AM = 0,
  FT_DEVICE_BM = 1,
  FT_DEVICE_2232C = 2,
  FT_DEVICE_232R = 3,
  FT_DEVICE_2232H = 4,
  FT_DEVICE_4232H = 5,
  FT_DEVICE_232H = 6,
  FT_DEVICE_X_SERIES = 7,
  FT_DEVICE_UNKNOWN = 8,
};

struct FT_DEVICE_LIST_INFO_NODE {
  std::uint32_t Flags;  // FT_FLAGS_*
  std::uint32_t Type;   // FtDeviceType
  std::uint32_t ID;     // vendor ID << 16 | product ID
  std::uint32_t LocId;
  char SerialNumber[16];  // NUL-terminated
  char Description[64];   // NUL-terminated
  FT_HANDLE ftHandle;     // set when this process has the device open
};

class D2xxDriver {
 public:
  virtual ~D2xxDriver() = default;

  // Takes a snapshot of the attached devices (one entry per port of a
  // multi-port chip) and reports how many there are.
  virtual FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) = 0;
  // Copies up to *count entries of the snapshot; *count becomes the number copied.
  virtual FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) = 0;
  virtual FT_STATUS FT_OpenEx(const char* serial_number, std::uint32_t flags, FT_HANDLE* handle) = 0;
  virtual FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length, std::uint8_t stop_bits,
                                              std::uint8_t parity) = 0;
  virtual FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud_rate) = 0;
  // Milliseconds; 0 means the shortest wait the driver can make, never "wait forever".
  virtual FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t read_ms, std::uint32_t write_ms) = 0;
  virtual FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t mode, std::uint8_t xon, std::uint8_t xoff) = 0;
  virtual FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) = 0;
  // Ends when all is written or the write time-out passes; *written tells how much went.
  virtual FT_STATUS FT_Write(FT_HANDLE handle, const void* data, std::uint32_t length, std::uint32_t* written) = 0;
  // Ends when the buffer is full or the read time-out passes, with what arrived.
  virtual FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t length, std::uint32_t* read) = 0;
  // Serial number and description go to 64-byte buffers, NUL-terminated.
  virtual FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id, char* serial_number,
                                     char* description, void* reserved) = 0;
  virtual FT_STATUS FT_Close(FT_HANDLE handle) = 0;
};

// The process's driver over the USB library; created on first use.
std::shared_ptr<D2xxDriver> default_driver();

}  // namespace kestrova_srv::connection::d2xx
