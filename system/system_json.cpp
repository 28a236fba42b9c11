// The JSON form and the OpenAPI schema of a snapshot.
#include "common/schema.hpp"
#include "system/system_info.hpp"

namespace kestrova_srv::system {

using common::object_schema;
using nlohmann::ordered_json;

// Whatever the system may leave out is nullable; everything else is required.
constexpr auto kUnlessNullable = common::RequiredRule::NonNullable;

namespace {

// An absent text is written as JSON null, matching the nullable text schemas below.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Works for any range whose elements have to_json, keeps their order, and gives [] rather than
// null for an empty range.
template <class Records>
ordered_json array_of(const Records& records) {
  ordered_json array = ordered_json::array();
  for (const auto& record : records) array.push_back(record.to_json());
  return array;
}

// Takes the schema by value and adds or overwrites its "description" key.
ordered_json described(ordered_json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

ordered_json text_schema() { return ordered_json{{"type", "string"}}; }
ordered_json nullable_text_schema() { return ordered_json{{"type", "string"}, {"nullable", true}}; }
// Counters are unsigned, so the schema states a minimum of 0 and no maximum.
ordered_json word_schema() { return ordered_json{{"type", "integer"}, {"minimum", 0}}; }
// The float format matches real_json, which writes 32-bit reals.
ordered_json real_schema() { return ordered_json{{"type", "number"}, {"format", "float"}}; }

// Property names here must stay in step with the keys CpuInfo::to_json writes.
ordered_json cpu_schema() {
  return object_schema("A logical processor.",
                       {{"name", described(text_schema(), "The processor's name, such as cpu0.")},
                        {"brand", described(text_schema(), "The processor's model name.")},
                        {"vendor_id", described(text_schema(), "The processor's vendor.")},
                        {"usage", described(real_schema(), "Percent of time busy during the sampling, 0 to 100.")},
                        {"frequency", described(word_schema(), "Current frequency in MHz.")}},
                       kUnlessNullable);
}

ordered_json disk_schema() {
  return object_schema("A mounted file system.",
                       {{"name", described(text_schema(), "The device name.")},
                        {"total_space", described(word_schema(), "Size in bytes.")},
                        {"available_space", described(word_schema(), "Bytes still available to unprivileged users.")}},
                       kUnlessNullable);
}

ordered_json network_schema() {
  return object_schema("Byte counters of a network interface.",
                       {{"total_received", described(word_schema(), "Bytes received.")},
                        {"total_transmitted", described(word_schema(), "Bytes sent.")}},
                       kUnlessNullable);
}

ordered_json process_schema() {
  return object_schema(
      "The server's process.",
      {{"name", described(text_schema(), "The process name.")},
       {"memory", described(word_schema(), "Resident memory in bytes.")},
       {"cpu_usage", described(real_schema(), "Share of all processors during the sampling in percent, 0 to 100.")},
       {"disk_bytes_written", described(word_schema(), "Bytes written to storage since the process started.")},
       {"disk_bytes_read", described(word_schema(), "Bytes read from storage since the process started.")},
       {"run_time", described(word_schema(), "Seconds since the process started.")}},
      kUnlessNullable);
}

}  // namespace

// Keys follow the field order of the header and the schema below; the four texts become null when
// absent.
ordered_json SystemInfo::to_json() const {
  ordered_json interfaces = ordered_json::object();
  // networks is a std::map, so interfaces are written sorted by name as the keys of one object.
  for (const auto& [interface, counters] : networks) interfaces[interface] = counters.to_json();
  return ordered_json{{"name", optional_text(name)},
                      {"kernel_version", optional_text(kernel_version)},
                      {"os_version", optional_text(os_version)},
                      {"host_name", optional_text(host_name)},
                      {"disks", array_of(disks)},
                      {"cpus", array_of(cpus)},
                      {"total_memory", total_memory},
                      {"used_memory", used_memory},
                      {"total_swap", total_swap},
                      {"used_swap", used_swap},
                      {"networks", std::move(interfaces)},
                      {"process", process.to_json()},
                      {"up_time", up_time}};
}

// The nested CPU, disk and network schemas are written inline. The network map uses
// additionalProperties because interface names are only known at run time.
common::NamedSchema SystemInfo::schema() {
  ordered_json cpu_list{{"type", "array"}, {"items", cpu_schema()}};
  ordered_json disk_list{{"type", "array"}, {"items", disk_schema()}};
  ordered_json network_map{{"type", "object"}, {"additionalProperties", network_schema()}};
  ordered_json properties{
      {"name", described(nullable_text_schema(), "The distribution's name.")},
      {"kernel_version", described(nullable_text_schema(), "The kernel's release.")},
      {"os_version", described(nullable_text_schema(), "\"Linux\", the distribution's version and name.")},
      {"host_name", described(nullable_text_schema(), "The machine's host name.")},
      {"disks", described(disk_list, "Mounted file systems.")},
      {"cpus", described(cpu_list, "Logical processors.")},
      {"total_memory", described(word_schema(), "Installed memory in bytes.")},
      {"used_memory", described(word_schema(), "Memory in use in bytes.")},
      {"total_swap", described(word_schema(), "Swap space in bytes.")},
      {"used_swap", described(word_schema(), "Swap in use in bytes.")},
      {"networks", described(network_map, "Network interfaces by name.")},
      {"process", process_schema()},
      {"up_time", described(word_schema(), "Seconds since the machine started.")}};
  // This name is the key the schema is registered under.
  return common::NamedSchema{"system.SystemInfo", object_schema("Facts about the machine and the server's process.",
                                                                std::move(properties), kUnlessNullable)};
}

}  // namespace kestrova_srv::system
