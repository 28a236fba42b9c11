#include "web_api/models/debug_info.hpp"

#include "velloc/acquisition/util.hpp"
#include "web_api/models/json_text.hpp"
#include "web_api/models/openapi.hpp"

namespace kestrova_srv::web_api::models {

using nlohmann::ordered_json;
using openapi::FieldDoc;

std::uint64_t acquisitions_disk_usage(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  for (const auto& acquisition : velloc::acquisition::util::list_acquisitions(root)) {
    auto size = acquisition.total_size();
    if (size) total += *size;
  }
  return total;
}

SystemInfo SystemInfo::current(const std::filesystem::path& root) {
  SystemInfo info;
  info.disk_usage = acquisitions_disk_usage(root);
  info.system = system::SystemInfo::current();
  info.working_dir = valid_utf8(root.native());
  return info;
}

ordered_json SystemInfo::to_json() const {
  return ordered_json{
      {"system", system.to_json()}, {"disk_usage", disk_usage}, {"working_dir", json_text(working_dir)}};
}

common::NamedSchema SystemInfo::schema() {
  const FieldDoc fields[] = {
      {"system", "", common::schema_ref(system::SystemInfo::schema().name), true},
      {"disk_usage", "The total disk usage in bytes.\n\nThis is the sum of the size of all acquisitions",
       openapi::word_schema(), true},
      {"working_dir", "The working directory of the server.", openapi::text_schema(), true}};
  return {"SystemInfo", openapi::object_schema("Struct holding debug information about the server.", fields)};
}

}  // namespace kestrova_srv::web_api::models
