// The reply of the debug-information route: the machine and process snapshot,
// the space the acquisitions take and the directory they live in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/schema.hpp"
#include "system/system_info.hpp"
#include "velloc/acquisition/location.hpp"

namespace kestrova_srv::web_api::models {

struct SystemInfo {
  system::SystemInfo system;
  std::uint64_t disk_usage = 0;  // bytes of all acquisitions under the root
  std::string working_dir;       // the root, as valid UTF-8

  // Blocking: walks the acquisitions below the root held open and samples the
  // system (at least the sampling interval). Never fails: what cannot be read
  // counts 0.
  static SystemInfo current(const std::shared_ptr<const velloc::acquisition::RootDir>& root);

  nlohmann::ordered_json to_json() const;
  // "SystemInfo"; its `system` refers to the schema "system.SystemInfo".
  static common::NamedSchema schema();
};

// The sum of the total sizes of the acquisitions below `root`, as the routes
// find them; 0 for each that cannot be sized, 0 when `root` cannot be read.
std::uint64_t acquisitions_disk_usage(const std::shared_ptr<const velloc::acquisition::RootDir>& root);

}  // namespace kestrova_srv::web_api::models
