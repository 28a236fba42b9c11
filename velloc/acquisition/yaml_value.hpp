// YAML values as the metadata record sees them. A quoted scalar is text; a plain
// one is typed by its form (null, bool, integer, float, else text). Documents
// are read defensively: duplicate keys are refused, aliases may not expand a
// text into more nodes, deeper nesting or more text than the limits below (so a
// hostile metadata text can neither exhaust memory nor the stack), and every
// text must still be UTF-8 once its escapes are decoded. What `emit` writes
// reads back to the same values.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "velloc/error.hpp"

namespace velloc::acquisition::yaml_value {

inline constexpr std::size_t kMaxNodes = 100'000;
inline constexpr std::size_t kMaxDepth = 64;
// Text that aliases may add to a document beyond its own length.
inline constexpr std::size_t kMaxExpansionBytes = std::size_t{16} << 20;

// Reads exactly one document. Every failure is a SerializationError whose
// detail says what was wrong; no yaml-cpp exception leaves this function.
common::Result<YAML::Node, MetadataError> load(std::string_view text);

// Writes `node` in block style: plain scalars stay plain, text that would read
// back as another type is quoted, other tags are kept verbatim.
void emit(YAML::Emitter& out, const YAML::Node& node);
// Writes `key` as the next key of the mapping being written.
void emit_key(YAML::Emitter& out, const YAML::Node& key);
// Writes `text` so that it reads back as text.
void emit_text(YAML::Emitter& out, std::string_view text);

// A plain non-negative integer ("8", "0x10", "0o17") that fits 64 bits.
std::optional<std::uint64_t> as_unsigned(const YAML::Node& node);
// The text of any scalar, typed or not ("8" for the plain number 8).
std::optional<std::string> as_text(const YAML::Node& node);
// Whether `node` is text with exactly this content (a plain or quoted scalar).
bool is_text(const YAML::Node& node, std::string_view text);

// Equal as values: 8 and 0x8 are equal, 8 and "8" are not; mapping order counts.
bool equal(const YAML::Node& a, const YAML::Node& b);

}  // namespace velloc::acquisition::yaml_value
