// The distribution's own description of itself (the os-release file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "system/system_paths.hpp"

namespace kestrova_srv::system {

struct OsRelease {
  std::optional<std::string> name;     // NAME
  std::optional<std::string> version;  // VERSION_ID
};

// Shell-like assignments: KEY=value, KEY="value" or KEY='value'; comments and other lines are skipped.
OsRelease parse_os_release(std::string_view text);

// etc/os-release, or usr/lib/os-release when the first is missing; nothing known when neither is there.
OsRelease read_os_release(const SystemPaths& paths);

}  // namespace kestrova_srv::system
