// Mounted file systems (/proc/mounts) and their space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova_srv::system {

struct MountEntry {
  std::string device;  // bytes as given, octal escapes decoded
  std::string mount_point;
  std::string type;
};

// One entry per well-formed line, in file order.
std::vector<MountEntry> parse_mounts(std::string_view text);

// File systems that hold no disk's data (kernel views, memory, automounters).
bool is_virtual_file_system(std::string_view type);

}  // namespace kestrova_srv::system
