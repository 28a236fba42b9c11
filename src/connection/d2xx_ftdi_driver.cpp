// The driver operations over libftdi and libusb. Inspecting devices (the device
// list) only reads USB descriptors and never detaches the kernel's serial driver;
// opening a device detaches it for the time the device is open.
#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection/d2xx_driver.hpp"

namespace kestrova_srv::connection::d2xx {

namespace {

using Clock = std::chrono::steady_clock;

// Holds its own libusb reference on the device, taken in each constructor and dropped in the
// destructor, so a Port's device stays valid after enumerate frees the libftdi list it came from.
// A copy takes a second reference; assignment is deleted, so a held reference is never overwritten
// without being dropped.
struct DeviceRef {
  explicit DeviceRef(libusb_device* d) : device(libusb_ref_device(d)) {}
  DeviceRef(const DeviceRef& other) : device(libusb_ref_device(other.device)) {}
  DeviceRef& operator=(const DeviceRef&) = delete;
  ~DeviceRef() { libusb_unref_device(device); }
  libusb_device* device;
};

// One port of an attached chip: multi-port chips give one entry per port.
struct Port {
  DeviceRef usb;
  // Zero-based. FT_OpenEx adds it to INTERFACE_A to choose the port, and add_ports uses 'A' plus
  // this index as the letter suffix.
  int interface_index;
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  // Bus number in bits 16 and up, device address in bits 8 to 15, interface index in the low byte;
  // bus 1, address 5, second port gives 0x00010501.
  std::uint32_t loc_id;
  std::string serial_number;
  std::string description;
};

// State behind one FT_HANDLE, whose value is this object's address. It is owned by the driver's
// open_ set from FT_OpenEx until FT_Close or the driver's destructor deletes it.
struct OpenDevice {
  ftdi_context* ftdi = nullptr;
  libusb_device* usb = nullptr;  // identity only, for the device list's flags
  int interface_index = 0;
  std::uint32_t type = FT_DEVICE_UNKNOWN;
  std::uint32_t id = 0;
  std::string serial_number;
  std::string description;
  // Used until FT_SetTimeouts replaces them; each FT_Read and FT_Write turns them into a deadline
  // when the call starts.
  std::uint32_t read_timeout_ms = 1000;
  std::uint32_t write_timeout_ms = 1000;
  std::vector<std::uint8_t> pending;  // data received beyond what the last read could take
};

// Chooses the family from the descriptor's bcdDevice value alone, except that 0x200 also looks at
// whether a serial-number string exists; any value not listed gives FT_DEVICE_UNKNOWN.
std::uint32_t chip_type(const libusb_device_descriptor& d) {
  switch (d.bcdDevice) {
    case 0x200:
      return d.iSerialNumber == 0 ? FT_DEVICE_BM : FT_DEVICE_AM;
    case 0x400:
      return FT_DEVICE_BM;
    case 0x500:
      return FT_DEVICE_2232C;
    case 0x600:
      return FT_DEVICE_232R;
    case 0x700:
      return FT_DEVICE_2232H;
    case 0x800:
      return FT_DEVICE_4232H;
    case 0x900:
      return FT_DEVICE_232H;
    case 0x1000:
      return FT_DEVICE_X_SERIES;
    default:
      return FT_DEVICE_UNKNOWN;
  }
}

// Index 0 means the device has no such string, so no request is made. A failed or empty read also
// yields an empty string rather than an error, and the text is limited to the 256-byte buffer.
std::string string_descriptor(libusb_device_handle* handle, std::uint8_t index) {
  if (index == 0) return {};
  unsigned char text[256] = {};
  int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof(text));
  if (n <= 0) return {};
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

// Falls back to one interface when the first configuration cannot be read and never reports fewer
// than one, so every chip found gives at least one Port.
int interface_count(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(device, 0, &config) != 0) return 1;
  int count = std::max<int>(1, config->bNumInterfaces);
  libusb_free_config_descriptor(config);
  return count;
}

// Skips the device entirely when its device descriptor cannot be read. When only libusb_open
// fails, its ports are still listed, with empty serial and description.
void add_ports(libusb_device* device, std::vector<Port>& ports) {
  libusb_device_descriptor desc{};
  if (libusb_get_device_descriptor(device, &desc) != 0) return;
  std::string serial, product;
  // Reading string descriptors needs the device node, not the interface: the
  // kernel driver stays attached.
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) == 0) {
    serial = string_descriptor(handle, desc.iSerialNumber);
    product = string_descriptor(handle, desc.iProduct);
    libusb_close(handle);
  }
  std::uint32_t flags = libusb_get_device_speed(device) >= LIBUSB_SPEED_HIGH ? FT_FLAGS_HISPEED : 0;
  std::uint32_t id = (std::uint32_t{desc.idVendor} << 16) | desc.idProduct;
  std::uint32_t location =
      (std::uint32_t{libusb_get_bus_number(device)} << 16) | (std::uint32_t{libusb_get_device_address(device)} << 8);
  int count = interface_count(device);
  for (int i = 0; i < count; ++i) {
    std::string port_serial = serial, port_description = product;
    // Only multi-port chips get letters: serial "AB12" on a two-interface chip lists "AB12A" and
    // "AB12B", and the product text gets " A" and " B". An empty serial stays empty, so FT_OpenEx
    // can never match those ports.
    if (count > 1) {
      char letter = static_cast<char>('A' + i);
      if (!port_serial.empty()) port_serial += letter;
      port_description += ' ';
      port_description += letter;
    }
    ports.push_back(Port{DeviceRef(device), i, flags, chip_type(desc), id, location | static_cast<std::uint32_t>(i),
                         std::move(port_serial), std::move(port_description)});
  }
}

// The caller must pass a size of at least 1. Text longer than size - 1 is cut and the result is
// always NUL-terminated, so a 20-character serial keeps 15 characters in the 16-byte SerialNumber
// field.
void copy_text(char* out, std::size_t size, const std::string& text) {
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Rounds up, so 0.3 ms left still counts as 1 ms instead of ending the wait early. A passed
// deadline gives 0, and very long waits are clamped to INT_MAX to fit an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

class FtdiDriver final : public D2xxDriver {
 public:
  // Closes devices whose handles never reached FT_Close, then frees the enumeration context.
  ~FtdiDriver() override {
    for (OpenDevice* device : open_) close_device(device);
    if (ftdi_ != nullptr) ftdi_free(ftdi_);
  }

  // Enumerates before taking mutex_, so a slow USB scan does not hold up calls that only look up
  // handles. The snapshot is replaced as a whole, and node_for reads open_ under the same lock.
  FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override {
    if (count == nullptr) return FT_INVALID_PARAMETER;
    auto ports = enumerate();
    if (!ports) return FT_IO_ERROR;
    std::lock_guard lock(mutex_);
    snapshot_.clear();
    for (const Port& port : *ports) snapshot_.push_back(node_for(port));
    *count = static_cast<std::uint32_t>(snapshot_.size());
    return FT_OK;
  }

  // Reads only the last snapshot: without an earlier FT_CreateDeviceInfoList it copies nothing and
  // sets *count to 0.
  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) override {
    if (list == nullptr || count == nullptr) return FT_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(snapshot_.size()));
    std::copy_n(snapshot_.begin(), n, list);
    *count = n;
    return FT_OK;
  }

  FT_STATUS FT_OpenEx(const char* serial_number, std::uint32_t flags, FT_HANDLE* handle) override {
    if (serial_number == nullptr || handle == nullptr || flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
    // An empty serial is refused here because ports without a serial string are listed with an
    // empty serial and would otherwise match it.
    if (*serial_number == '\0') return FT_DEVICE_NOT_FOUND;
    auto ports = enumerate();
    if (!ports) return FT_IO_ERROR;
    // Opens the first port whose serial matches as a whole string, so "AB12" does not open
    // "AB12A".
    auto port =
        std::find_if(ports->begin(), ports->end(), [&](const Port& p) { return p.serial_number == serial_number; });
    if (port == ports->end()) return FT_DEVICE_NOT_FOUND;

    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr) return FT_OTHER_ERROR;
    auto interface = static_cast<ftdi_interface>(INTERFACE_A + port->interface_index);
    // The kernel's serial driver comes back when the device is closed.
    ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_set_interface(ftdi, interface) < 0 || ftdi_usb_open_dev(ftdi, port->usb.device) < 0) {
      ftdi_free(ftdi);
      return FT_IO_ERROR;
    }
    // Keeps its own copy of the port's details, so FT_GetDeviceInfo answers without another
    // enumeration.
    auto* device = new OpenDevice{ftdi,
                                  port->usb.device,
                                  port->interface_index,
                                  port->type,
                                  port->id,
                                  port->serial_number,
                                  port->description,
                                  1000,
                                  1000,
                                  {}};
    std::lock_guard lock(mutex_);
    open_.insert(device);
    *handle = device;
    return FT_OK;
  }

  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length, std::uint8_t stop_bits,
                                      std::uint8_t parity) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    // Only 7 or 8 data bits and stop-bit codes 0 or 2 are accepted. A parity code from 0 to 4 is
    // passed straight through as libftdi's parity value.
    if ((word_length != 7 && word_length != 8) || (stop_bits != 0 && stop_bits != 2) || parity > 4)
      return FT_INVALID_PARAMETER;
    auto bits = word_length == 8 ? BITS_8 : BITS_7;
    auto stop = stop_bits == 0 ? STOP_BIT_1 : STOP_BIT_2;
    auto mode = static_cast<ftdi_parity_type>(parity);  // none, odd, even, mark, space
    return ftdi_set_line_property(device->ftdi, bits, stop, mode) < 0 ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud_rate) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    // libftdi takes the rate as an int, so values above INT_MAX are refused here instead of
    // wrapping negative.
    if (baud_rate == 0 || baud_rate > INT_MAX) return FT_INVALID_PARAMETER;
    return ftdi_set_baudrate(device->ftdi, static_cast<int>(baud_rate)) < 0 ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t read_ms, std::uint32_t write_ms) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (read_ms > INT_MAX || write_ms > INT_MAX) return FT_INVALID_PARAMETER;  // the USB layer takes an int
    // Only stored; nothing goes to the chip, because each read and write builds its deadline from
    // these values.
    device->read_timeout_ms = read_ms;
    device->write_timeout_ms = write_ms;
    return FT_OK;
  }

  FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t mode, std::uint8_t, std::uint8_t) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    int flow = 0;
    if (mode == FT_FLOW_NONE)
      flow = SIO_DISABLE_FLOW_CTRL;
    else if (mode == FT_FLOW_RTS_CTS)
      flow = SIO_RTS_CTS_HS;
    else
      return FT_INVALID_PARAMETER;
    return ftdi_setflowctrl(device->ftdi, flow) < 0 ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    // The mask must name RX, TX or both and nothing else; 0 is refused.
    if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) return FT_INVALID_PARAMETER;
    if ((mask & FT_PURGE_RX) != 0) {
      // Bytes held in pending were already received from the chip, so they are dropped too;
      // otherwise a read after the purge would still return them.
      device->pending.clear();
      if (ftdi_tciflush(device->ftdi) < 0) return FT_IO_ERROR;
    }
    if ((mask & FT_PURGE_TX) != 0 && ftdi_tcoflush(device->ftdi) < 0) return FT_IO_ERROR;
    return FT_OK;
  }

  FT_STATUS FT_Write(FT_HANDLE handle, const void* data, std::uint32_t length, std::uint32_t* written) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (written == nullptr || (data == nullptr && length > 0)) return FT_INVALID_PARAMETER;
    *written = 0;
    // One deadline covers the whole call: with a 100 ms time-out, chunks keep going until 100 ms
    // after entry, not 100 ms per chunk.
    auto deadline = Clock::now() + std::chrono::milliseconds(device->write_timeout_ms);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Each bulk transfer sends at most libftdi's write chunk size, and never less than one byte.
    auto chunk_limit = std::max(1u, device->ftdi->writebuffer_chunksize);
    while (*written < length) {
      // A zero time-out still makes one attempt, bounded by the USB layer's
      // shortest time-out; zero must never mean "wait forever" there.
      int timeout = std::max(1, remaining_ms(deadline));
      // Once some bytes have gone, a passed deadline ends the call with the partial count. While
      // nothing has gone, another attempt of at least 1 ms is made.
      if (*written > 0 && remaining_ms(deadline) == 0) break;
      int chunk = static_cast<int>(std::min(length - *written, chunk_limit));
      int transferred = 0;
      int rc = libusb_bulk_transfer(device->ftdi->usb_dev, static_cast<unsigned char>(device->ftdi->in_ep),
                                    const_cast<unsigned char*>(bytes + *written), chunk, &transferred,
                                    static_cast<unsigned>(timeout));
      *written += static_cast<std::uint32_t>(std::max(0, transferred));
      // A time-out ends the call as success. *written already includes what the timed-out transfer
      // moved, so the caller sees the partial count.
      if (rc == LIBUSB_ERROR_TIMEOUT) break;
      // An error after earlier bytes is reported as success with the partial count; only a call
      // that sent nothing returns FT_IO_ERROR.
      if (rc < 0) return *written > 0 ? FT_OK : FT_IO_ERROR;
    }
    return FT_OK;
  }

  FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t length, std::uint32_t* read) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (read == nullptr || (buffer == nullptr && length > 0)) return FT_INVALID_PARAMETER;
    auto* out = static_cast<std::uint8_t*>(buffer);
    *read = take_pending(*device, out, length);
    auto deadline = Clock::now() + std::chrono::milliseconds(device->read_timeout_ms);
    // Each transfer asks for eight packets, with a packet size of at least 64 bytes, so 64-byte
    // packets give a 512-byte chunk.
    std::size_t packet = std::max(64u, device->ftdi->max_packet_size);
    std::vector<std::uint8_t> chunk(packet * 8);
    for (bool first = true; *read < length; first = false) {
      // Nothing fills a buffer in the background here: without one attempt a
      // zero time-out would never see the board's bytes. That attempt waits the
      // USB layer's shortest time-out; zero must never mean "wait forever" there.
      int timeout = remaining_ms(deadline);
      if (timeout == 0 && !first) break;
      timeout = std::max(1, timeout);
      int transferred = 0;
      int rc =
          libusb_bulk_transfer(device->ftdi->usb_dev, static_cast<unsigned char>(device->ftdi->out_ep), chunk.data(),
                               static_cast<int>(chunk.size()), &transferred, static_cast<unsigned>(timeout));
      *read += deliver(*device, chunk.data(), static_cast<std::size_t>(std::max(0, transferred)), packet, out + *read,
                       length - *read);
      // deliver has already run, so bytes moved by a transfer that then timed out or failed still
      // reach the caller; a time-out ends the call as success.
      if (rc == LIBUSB_ERROR_TIMEOUT) break;
      // Bytes already delivered are not given up for a later error.
      if (rc < 0 && *read > 0) return FT_OK;
      // Reached only when nothing has been read in this call; every other libusb error becomes
      // FT_IO_ERROR below.
      if (rc == LIBUSB_ERROR_NO_DEVICE) return FT_DEVICE_NOT_FOUND;  // unplugged
      if (rc < 0) return FT_IO_ERROR;
    }
    return FT_OK;
  }

  FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id, char* serial_number,
                             char* description, void*) override {
    OpenDevice* device = find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (type != nullptr) *type = device->type;
    if (id != nullptr) *id = device->id;
    // Relies on the caller's buffers being 64 bytes, as the interface states; longer texts are cut
    // to 63 characters.
    if (serial_number != nullptr) copy_text(serial_number, 64, device->serial_number);
    if (description != nullptr) copy_text(description, 64, device->description);
    return FT_OK;
  }

  // Takes the handle out of open_ under the lock and closes it outside the lock, so a slow USB
  // close does not hold up calls on other handles. A second FT_Close on the same handle finds
  // nothing and returns FT_INVALID_HANDLE.
  FT_STATUS FT_Close(FT_HANDLE handle) override {
    OpenDevice* device = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(static_cast<OpenDevice*>(handle));
      if (it == open_.end()) return FT_INVALID_HANDLE;
      device = *it;
      open_.erase(it);
    }
    close_device(device);
    return FT_OK;
  }

 private:
  // Used by both FT_Close and the destructor; the device must already be out of open_ or no longer
  // reachable through it.
  static void close_device(OpenDevice* device) {
    ftdi_usb_close(device->ftdi);
    ftdi_free(device->ftdi);
    delete device;
  }

  // Serialised by enumeration_ because one ftdi_ context is shared by every enumeration; it is
  // made on first use and kept until the driver goes. Failing to make it, or a failed search,
  // gives nullopt, which callers report as FT_IO_ERROR.
  std::optional<std::vector<Port>> enumerate() {
    std::lock_guard lock(enumeration_);
    if (ftdi_ == nullptr) ftdi_ = ftdi_new();
    if (ftdi_ == nullptr) return std::nullopt;
    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(ftdi_, &list, 0, 0) < 0) return std::nullopt;
    std::vector<Port> ports;
    // Each Port takes its own DeviceRef, so freeing the list next leaves the ports' devices valid.
    for (ftdi_device_list* node = list; node != nullptr; node = node->next) add_ports(node->dev, ports);
    ftdi_list_free(&list);
    return ports;
  }

  // Must run with mutex_ held because it walks open_. A port this process has open, matched by
  // libusb device and interface index, gets FT_FLAGS_OPENED and its handle.
  FT_DEVICE_LIST_INFO_NODE node_for(const Port& port) {
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Flags = port.flags;
    node.Type = port.type;
    node.ID = port.id;
    node.LocId = port.loc_id;
    copy_text(node.SerialNumber, sizeof(node.SerialNumber), port.serial_number);
    copy_text(node.Description, sizeof(node.Description), port.description);
    for (OpenDevice* device : open_) {
      if (device->usb == port.usb.device && device->interface_index == port.interface_index) {
        node.Flags |= FT_FLAGS_OPENED;
        node.ftHandle = device;
      }
    }
    return node;
  }

  // Returns null for any value not in open_, including null and closed handles. The lock is
  // released before the caller uses the device.
  OpenDevice* find(FT_HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(static_cast<OpenDevice*>(handle));
    return it == open_.end() ? nullptr : *it;
  }

  // Moves up to length bytes from the front of pending into out and erases them, keeping the rest
  // in arrival order.
  static std::uint32_t take_pending(OpenDevice& device, std::uint8_t* out, std::uint32_t length) {
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, device.pending.size()));
    std::copy_n(device.pending.begin(), n, out);
    device.pending.erase(device.pending.begin(), device.pending.begin() + n);
    return n;
  }

  // Every USB packet from the chip starts with two modem-status bytes; the rest is data.
  static std::uint32_t deliver(OpenDevice& device, const std::uint8_t* chunk, std::size_t size, std::size_t packet,
                               std::uint8_t* out, std::uint32_t room) {
    // Example: with packet 64, size 130 and room 100, the first packet gives 62 bytes and the
    // second 38 more, with 24 going to pending. The last 2-byte packet holds only status and is
    // skipped.
    std::uint32_t delivered = 0;
    for (std::size_t start = 0; start < size; start += packet) {
      std::size_t end = std::min(size, start + packet);
      if (end - start <= 2) continue;
      const std::uint8_t* data = chunk + start + 2;
      std::size_t count = end - start - 2;
      std::size_t fits = std::min<std::size_t>(count, room - delivered);
      std::copy_n(data, fits, out + delivered);
      delivered += static_cast<std::uint32_t>(fits);
      // Whatever does not fit is appended to pending in arrival order, so the next FT_Read returns
      // it first.
      device.pending.insert(device.pending.end(), data + fits, data + count);
    }
    return delivered;
  }

  std::mutex enumeration_;  // the enumeration context is not for concurrent use
  // The enumeration context, separate from the per-device contexts; enumerate makes it on first
  // use and the destructor frees it.
  ftdi_context* ftdi_ = nullptr;
  std::mutex mutex_;  // guards snapshot_ and open_
  // Replaced by every FT_CreateDeviceInfoList and read by FT_GetDeviceInfoList.
  std::vector<FT_DEVICE_LIST_INFO_NODE> snapshot_;
  // Owns every OpenDevice; being in this set is what makes an FT_HANDLE valid for the other calls.
  std::set<OpenDevice*> open_;
};

}  // namespace

// The first call builds one FtdiDriver and later calls share it; the language makes the
// initialisation of a function-local static thread-safe.
std::shared_ptr<D2xxDriver> default_driver() {
  static std::shared_ptr<D2xxDriver> driver = std::make_shared<FtdiDriver>();
  return driver;
}

}  // namespace kestrova_srv::connection::d2xx
