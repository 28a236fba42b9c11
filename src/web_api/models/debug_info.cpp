/*
 * Builds the reply of the debug-information route. It sums the total sizes of the acquisitions
 * below the root, samples the system, and records the root path as valid UTF-8. A single field
 * table produces both the JSON and the schema.
 */
#include "web_api/models/debug_info.hpp"

#include "velloc/acquisition/util.hpp"
#include "web_api/models/field_table.hpp"

namespace kestrova_srv::web_api::models {

using fields::field;
using nlohmann::ordered_json;

namespace {

// The schema name is taken from `system::SystemInfo::schema()` itself, so renaming that schema
// also updates this reference.
ordered_json system_info_ref() { return common::schema_ref(system::SystemInfo::schema().name); }

constexpr auto kSystemInfoFields = std::tuple{
    field("system", &SystemInfo::system, "", system_info_ref),
    field("disk_usage", &SystemInfo::disk_usage,
          "The total disk usage in bytes.\n\nThis is the sum of the size of all acquisitions", openapi::word_schema),
    field("working_dir", &SystemInfo::working_dir, "The working directory of the server.", openapi::text_schema)};

}  // namespace

std::uint64_t acquisitions_disk_usage(const std::shared_ptr<const velloc::acquisition::RootDir>& root) {
  auto names = velloc::acquisition::util::root_entry_names(*root);
  // A root that cannot be listed counts as 0 bytes, not as an error.
  if (!names.ok()) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    auto acquisition = velloc::acquisition::Acquisition::open_below(root, name);
    // Acquisitions that fail to open or report a size are skipped. For example, sizes 10,
    // unreadable and 5 sum to 15.
    if (!acquisition.ok()) continue;
    auto size = acquisition->total_size();
    if (size) total += *size;
  }
  return total;
}

SystemInfo SystemInfo::current(const std::shared_ptr<const velloc::acquisition::RootDir>& root) {
  SystemInfo info;
  info.disk_usage = acquisitions_disk_usage(root);
  info.system = system::SystemInfo::current();
  // `root` is dereferenced here and in `acquisitions_disk_usage`, so it must not be null. The
  // native path text passes through `valid_utf8` before it goes into the reply.
  info.working_dir = valid_utf8(root->path().native());
  return info;
}

ordered_json SystemInfo::to_json() const { return fields::to_json(*this, kSystemInfoFields); }

common::NamedSchema SystemInfo::schema() {
  return {"SystemInfo", fields::object_schema("Struct holding debug information about the server.", kSystemInfoFields)};
}

}  // namespace kestrova_srv::web_api::models
