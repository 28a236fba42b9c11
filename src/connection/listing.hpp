// Which devices a board link could be opened to. Synchronous: the calls block
// until the operating system and the drivers have answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection/d2xx_driver.hpp"
#include "connection/device_list_entry.hpp"
#include "connection/result.hpp"
#include "logging/logging.hpp"

namespace kestrova_srv::connection {

// Serial ports, then D2XX devices, then D3XX devices. A kind whose listing
// fails adds nothing; ListingFailed only when all three fail.
Result<std::vector<DeviceListEntry>> list_devices(std::shared_ptr<d2xx::D2xxDriver> driver = d2xx::default_driver());

// The terminal devices of the tty class that belong to a device and have a
// node under /dev, in directory order.
Result<std::vector<DeviceListEntry>> list_serial_devices(logging::Span parent = {},
                                                         const std::string& class_dir = "/sys/class/tty",
                                                         const std::string& dev_dir = "/dev");

Result<std::vector<DeviceListEntry>> list_d2xx_devices(
    logging::Span parent = {}, std::shared_ptr<d2xx::D2xxDriver> driver = d2xx::default_driver());

Result<std::vector<DeviceListEntry>> list_d3xx_devices(logging::Span parent = {});

}  // namespace kestrova_srv::connection
