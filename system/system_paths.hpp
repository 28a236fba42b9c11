// Where the kernel's information files are. The real system's by default; tests
// point them at a tree of their own.
#pragma once

#include <filesystem>

namespace kestrova_srv::system {

struct SystemPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
  std::filesystem::path usr_lib = "/usr/lib";  // second home of os-release

  // The same four folders below `root` (root/proc, root/sys, ...).
  static SystemPaths under(const std::filesystem::path& root) {
    return SystemPaths{root / "proc", root / "sys", root / "etc", root / "usr" / "lib"};
  }
};

}  // namespace kestrova_srv::system
