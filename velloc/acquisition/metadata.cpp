/*
 * Turns the text of metadata.yml into a Metadata and back again. try_from loads the document,
 * finds "params" and "registers" by text key, and reads params into a Params. Keys of params that
 * are not known fields go into "others" in the order they were read. yaml-cpp exceptions and
 * emitter errors become MetadataError::serialization carrying their message. to_yaml writes the
 * known params fields first, then the others, then registers, and ends with a newline.
 */
#include "velloc/acquisition/metadata.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string_view>

#include "velloc/acquisition/yaml_value.hpp"

namespace velloc::acquisition {
namespace {

MetadataError refused(std::string text) { return MetadataError::serialization(std::move(text)); }

// Linear scan comparing each key as text; the first matching key wins, so a later duplicate is
// ignored.
std::optional<YAML::Node> find(const YAML::Node& map, std::string_view key) {
  for (const auto& entry : map) {
    if (yaml_value::is_text(entry.first, key)) return entry.second;
  }
  return std::nullopt;
}

// A missing field and a value that yaml_value::as_unsigned rejects get separate messages naming
// the key.
common::Result<std::uint64_t, MetadataError> read_count(const std::optional<YAML::Node>& node, std::string_view key) {
  if (!node) return common::Err{refused(fmt::format("missing field `{}`", key))};
  const std::optional<std::uint64_t> value = yaml_value::as_unsigned(*node);
  if (!value) return common::Err{refused(fmt::format("`{}` must be a non-negative integer", key))};
  return *value;
}

common::Result<Params, MetadataError> read_params(const YAML::Node& node) {
  if (!node.IsMap()) return common::Err{refused("`params` must be a mapping")};
  std::optional<YAML::Node> model, channels, windows, samples;
  // Starts as an empty mapping, so others() is a mapping even when params has no extra keys.
  YAML::Node others(YAML::NodeType::Map);
  // A known key given twice keeps its last value, since each match overwrites the optional.
  for (const auto& entry : node) {
    if (yaml_value::is_text(entry.first, "model")) {
      model = entry.second;
    } else if (yaml_value::is_text(entry.first, "channels")) {
      channels = entry.second;
    } else if (yaml_value::is_text(entry.first, "windows")) {
      windows = entry.second;
    } else if (yaml_value::is_text(entry.first, "samples")) {
      samples = entry.second;
    } else {
      // force_insert appends without looking for an existing key, which keeps the order and any
      // duplicate keys as read.
      others.force_insert(entry.first, entry.second);
    }
  }
  // The checks run in a fixed order (model, channels, windows, samples), so only the first failing
  // field is reported.
  if (!model) return common::Err{refused("missing field `model`")};
  std::optional<std::string> model_text = yaml_value::as_text(*model);
  if (!model_text) return common::Err{refused("`model` must be a scalar")};
  auto channel_count = read_count(channels, "channels");
  KESTROVA_TRY(channel_count);
  auto window_count = read_count(windows, "windows");
  KESTROVA_TRY(window_count);
  auto sample_count = read_count(samples, "samples");
  KESTROVA_TRY(sample_count);
  return Params(std::move(*model_text), *channel_count, *window_count, *sample_count, std::move(others));
}

// A key left without a value reads as null; it stands for no registers.
common::Result<YAML::Node, MetadataError> read_registers(const std::optional<YAML::Node>& node) {
  if (!node) return common::Err{refused("missing field `registers`")};
  // An empty map, not a null node, so registers always emit as a mapping.
  if (node->IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!node->IsMap()) return common::Err{refused("`registers` must be a mapping")};
  return *node;
}

void emit_count(YAML::Emitter& out, std::string_view key, std::uint64_t value) {
  out << YAML::Key << std::string(key) << YAML::Value << value;
}

void emit_params(YAML::Emitter& out, const Params& params) {
  out << YAML::BeginMap;
  out << YAML::Key << "model" << YAML::Value;
  yaml_value::emit_text(out, params.model());
  emit_count(out, "channels", params.channels());
  emit_count(out, "windows", params.windows());
  emit_count(out, "samples", params.samples());
  for (const auto& entry : params.others()) {
    yaml_value::emit_key(out, entry.first);
    out << YAML::Value;
    yaml_value::emit(out, entry.second);
  }
  out << YAML::EndMap;
}

}  // namespace

// Copying a YAML::Node shares the underlying data, so others_ is cloned to keep the copies
// independent.
Params::Params(const Params& other)
    : model_(other.model_),
      channels_(other.channels_),
      windows_(other.windows_),
      samples_(other.samples_),
      others_(YAML::Clone(other.others_)) {}

Params& Params::operator=(const Params& other) {
  // Builds the deep copy first and then move-assigns it; self-assignment is skipped.
  if (this != &other) *this = Params(other);
  return *this;
}

bool operator==(const Params& a, const Params& b) {
  return a.model_ == b.model_ && a.channels_ == b.channels_ && a.windows_ == b.windows_ && a.samples_ == b.samples_ &&
         yaml_value::equal(a.others_, b.others_);
}

bool operator==(const Metadata& a, const Metadata& b) {
  return a.params_ == b.params_ && yaml_value::equal(a.registers_, b.registers_);
}

// yaml-cpp reports failures by exception; none may leave this library.
common::Result<Metadata, MetadataError> Metadata::try_from(std::string text) {
  try {
    auto document = yaml_value::load(text);
    KESTROVA_TRY(document);
    if (!document->IsMap()) return common::Err{refused("the metadata must be a mapping")};
    const std::optional<YAML::Node> params_node = find(*document, "params");
    if (!params_node) return common::Err{refused("missing field `params`")};
    auto params = read_params(*params_node);
    KESTROVA_TRY(params);
    // A missing "registers" key yields nothing here, which read_registers refuses.
    auto registers = read_registers(find(*document, "registers"));
    KESTROVA_TRY(registers);
    return Metadata(std::move(*params), std::move(*registers));
  } catch (const std::exception& e) {
    return common::Err{refused(e.what())};
  }
}

common::Result<std::string, MetadataError> Metadata::to_yaml() const {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "params" << YAML::Value;
    emit_params(out, params_);
    out << YAML::Key << "registers" << YAML::Value;
    yaml_value::emit(out, registers_);
    out << YAML::EndMap;
    // The emitter reports bad sequences through good() and GetLastError rather than by throwing.
    if (!out.good()) return common::Err{refused(out.GetLastError())};
    std::string text(out.c_str(), out.size());
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return common::Err{refused(e.what())};
  }
}

}  // namespace velloc::acquisition
