/*
 * Reads mount-table text into device, mount point and type per line, undoing the kernel's octal
 * escapes in the first two fields, and tells whether a type is in a fixed list of virtual file
 * systems.
 */
#include "system/mounts.hpp"

#include <algorithm>
#include <array>

#include "system/proc_files.hpp"

namespace kestrova_srv::system {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blank, tab, line break and backslash in these fields as "\ooo".
std::string decode_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is an escape; i + 3 < size keeps the last
    // digit in range. A lone backslash or "\09" is copied as it stands.
    bool escape = field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
                  is_octal(field[i + 3]);
    if (!escape) {
      out += field[i];
      continue;
    }
    // Example: "\040" gives 4·8 = 32, a blank.
    int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
    // Three octal digits can reach 511, so only the low byte is kept.
    out += static_cast<char>(value & 0xFF);
    i += 3;
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    auto fields = split_fields(next_line(text));
    // Lines with fewer than three fields are skipped; fields after the type are ignored.
    if (fields.size() < 3) continue;
    entries.push_back(MountEntry{decode_field(fields[0]), decode_field(fields[1]), std::string(fields[2])});
  }
  return entries;
}

bool is_virtual_file_system(std::string_view type) {
  static constexpr std::array<std::string_view, 23> kVirtual = {
      "autofs",   "binfmt_misc", "bpf",        "cgroup",    "cgroup2", "configfs", "debugfs", "devpts",
      "devtmpfs", "efivarfs",    "fusectl",    "hugetlbfs", "mqueue",  "nsfs",     "proc",    "pstore",
      "ramfs",    "rpc_pipefs",  "securityfs", "selinuxfs", "sysfs",   "tmpfs",    "tracefs"};
  // Exact, case-sensitive match with no prefix rule, which is why "cgroup" and "cgroup2" are
  // listed apart.
  return std::find(kVirtual.begin(), kVirtual.end(), type) != kVirtual.end();
}

}  // namespace kestrova_srv::system
