/*
 * Lists attachable devices from three sources: serial ports from the sysfs tty class directory,
 * D2XX devices from the driver's info list sorted into a fixed order, and D3XX devices from the
 * run-time loaded library. Each lister fails only when its own source cannot be read, and
 * list_devices joins whatever succeeded.
 */
#include "connection/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include "connection/d3xx_library.hpp"
#include "connection/log.hpp"
#include "connection/text.hpp"

namespace kestrova_srv::connection {

namespace {

using Entries = std::vector<DeviceListEntry>;

// Entry names of a directory in the order it yields them; nothing when it
// cannot be read through.
std::optional<std::vector<std::string>> directory_entries(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first lets the check after
    // the loop tell the two apart.
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return std::nullopt;
  return names;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link counts as present even when its target is
  // gone.
  return lstat(path.c_str(), &st) == 0;
}

std::optional<Entries> enumerate_serial_ports(const std::string& class_dir, const std::string& dev_dir) {
  auto names = directory_entries(class_dir);
  if (!names) return std::nullopt;
  Entries ports;
  for (const std::string& name : *names) {
    // Virtual terminals have no "device" link: they belong to no device.
    if (!exists(class_dir + "/" + name + "/device")) continue;
    // For example, the class entry ttyUSB0 gives the node /dev/ttyUSB0 with the default
    // directories.
    std::string node = dev_dir + "/" + name;
    if (!exists(node)) continue;
    ports.push_back(DeviceListEntry{DeviceListEntry::Serial{node}});
  }
  return ports;
}

struct D2xxRecord {
  bool opened;
  bool slow;  // not high-speed: high-speed devices sort first
  std::uint32_t type;
  std::uint16_t vendor;
  std::uint16_t product;
  std::string serial_number;  // compared byte by byte
  std::string description;

  // Tuples compare field by field and false sorts before true, so unopened devices come before
  // opened ones and, among those, high-speed devices come before slow ones.
  auto key() const { return std::tie(opened, slow, type, vendor, product, serial_number, description); }
};

D2xxRecord record_of(const d2xx::FT_DEVICE_LIST_INFO_NODE& node) {
  return D2xxRecord{(node.Flags & d2xx::FT_FLAGS_OPENED) != 0,
                    (node.Flags & d2xx::FT_FLAGS_HISPEED) == 0,
                    node.Type,
                    static_cast<std::uint16_t>(node.ID >> 16),
                    static_cast<std::uint16_t>(node.ID & 0xFFFF),
                    lossy_utf8(until_nul(node.SerialNumber)),
                    lossy_utf8(until_nul(node.Description))};
}

std::optional<std::vector<D2xxRecord>> read_d2xx_records(d2xx::D2xxDriver& driver) {
  std::uint32_t count = 0;
  if (driver.FT_CreateDeviceInfoList(&count) != d2xx::FT_OK) return std::nullopt;
  // With nothing attached, the list itself is not fetched.
  if (count == 0) return std::vector<D2xxRecord>{};
  std::vector<d2xx::FT_DEVICE_LIST_INFO_NODE> nodes(count, d2xx::FT_DEVICE_LIST_INFO_NODE{});
  std::uint32_t filled = count;
  if (driver.FT_GetDeviceInfoList(nodes.data(), &filled) != d2xx::FT_OK) return std::nullopt;
  // The driver may report fewer filled entries than counted; no more than the table holds are
  // kept.
  nodes.resize(std::min(filled, count));
  std::vector<D2xxRecord> records;
  records.reserve(nodes.size());
  for (const auto& node : nodes) records.push_back(record_of(node));
  return records;
}

Entries merge(std::initializer_list<Result<Entries>*> kinds) {
  Entries all;
  for (auto* kind : kinds) {
    // Failed kinds are skipped; the entries of the others are moved out of their results.
    if (!kind->ok()) continue;
    for (auto& entry : kind->value()) all.push_back(std::move(entry));
  }
  return all;
}

}  // namespace

Result<Entries> list_devices(std::shared_ptr<d2xx::D2xxDriver> driver) {
  auto serial = list_serial_devices();
  auto d2xx = list_d2xx_devices({}, std::move(driver));
  auto d3xx = list_d3xx_devices();
  // All three listings run before this check, even when an earlier one failed.
  if (!serial && !d2xx && !d3xx) return fail(ConnectionError::ListingFailed);
  return merge({&serial, &d2xx, &d3xx});
}

Result<Entries> list_serial_devices(logging::Span parent, const std::string& class_dir, const std::string& dev_dir) {
  auto span = operation_span("list_serial_devices", {}, parent);
  auto ports = enumerate_serial_ports(class_dir, dev_dir);
  if (!ports) return logged<Entries>(span, fail(ConnectionError::ListingFailed));
  return std::move(*ports);
}

Result<Entries> list_d2xx_devices(logging::Span parent, std::shared_ptr<d2xx::D2xxDriver> driver) {
  auto span = operation_span("list_d2xx_devices", {}, parent);
  auto records = read_d2xx_records(*driver);
  if (!records) return logged<Entries>(span, fail(ConnectionError::ListingFailed));
  // The sort is stable, so devices with equal keys keep the driver's order.
  std::stable_sort(records->begin(), records->end(),
                   [](const D2xxRecord& a, const D2xxRecord& b) { return a.key() < b.key(); });
  // The COM-port number is never known here, so the devices are not opened to
  // ask for it: opening would take them from the kernel's serial driver and
  // reset them while others may be using them.
  Entries entries;
  // index is the position among the sorted records, not among the entries: records A, unnamed, C
  // give A index 0 and C index 2.
  for (std::size_t index = 0; index < records->size(); ++index) {
    auto& record = (*records)[index];
    if (record.serial_number.empty()) continue;  // its position still counts
    entries.push_back(DeviceListEntry{
        DeviceListEntry::D2xx{std::move(record.serial_number), std::nullopt, index, std::move(record.description)}});
  }
  return entries;
}

Result<Entries> list_d3xx_devices(logging::Span parent) {
  auto span = operation_span("list_d3xx_devices", {}, parent);
  auto nodes = d3xx::read_device_list();
  if (!nodes) return logged<Entries>(span, fail(ConnectionError::ListingFailed));
  Entries entries;
  for (const auto& node : *nodes) {
    auto serial = strict_utf8(until_nul(node.SerialNumber));
    auto description = strict_utf8(until_nul(node.Description));
    // Unlike the D2XX listing, which converts with lossy_utf8, this drops the device when its
    // serial number or description is not valid UTF-8, and also when the serial number is empty.
    if (!serial || !description || serial->empty()) continue;
    entries.push_back(DeviceListEntry{DeviceListEntry::D3xx{std::move(*serial), std::move(*description)}});
  }
  return entries;
}

}  // namespace kestrova_srv::connection
