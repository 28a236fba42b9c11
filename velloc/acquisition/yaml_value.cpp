/*
 * Reads, checks, compares and writes YAML values on top of yaml-cpp. `load` parses the text into
 * exactly one document and passes it to `Checker`, which walks every node as reached through
 * aliases, limits nodes, depth and expanded bytes, and refuses duplicate mapping keys by comparing
 * canonical renderings. `canonical` and `equal` share the scalar typing of `kind_of`: the tag
 * decides first, then a plain scalar is read as a bool, an integer, a float or else text. `emit`
 * writes a tree back, quoting text that `could_read_as_other_type` or that holds control
 * characters, so each text reads back as text; `as_unsigned` reuses the same integer parser.
 */
#include "velloc/acquisition/yaml_value.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <unordered_set>
#include <vector>

#include "common/utf8.hpp"

namespace velloc::acquisition::yaml_value {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

enum class ScalarKind { Bool, Int, Float, Text, Tagged };

struct ParsedInt {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
};

// Base 8 accepts '0' to '7' and base 10 accepts '0' to '9'; base 16 goes through `isxdigit`, so
// both letter cases pass.
bool is_digit_of(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < static_cast<char>('0' + base);
}

// Only called on characters that passed `is_digit_of`; a letter of either case maps from 10
// upward, so 'f' and 'F' both give 15.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Integers as plain scalars: decimal with an optional sign, or 0o octal, 0x hex.
std::optional<ParsedInt> parse_int(std::string_view text) {
  ParsedInt parsed;
  int base = 10;
  // A radix prefix excludes a sign: "-0x10" loses its '-', then fails on 'x' as a decimal digit,
  // and "+0o7" fails the same way.
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    parsed.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches "", "+", "-", "0x" and "0o", which have no digits left to read.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit_of(c, base)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(digit_value(c));
    // Tests overflow before multiplying, since magnitude * base + digit exceeds UINT64_MAX exactly
    // when magnitude > (UINT64_MAX - digit) / base. With 1844674407370955161 and the digit 5 the
    // bound is 1844674407370955161, so the result is exactly UINT64_MAX; with the digit 6 the
    // bound is ...160 and the flag is set. The loop keeps going so the rest of the text is still
    // checked; the magnitude is meaningless after overflow.
    if (parsed.magnitude > (UINT64_MAX - digit) / static_cast<std::uint64_t>(base)) parsed.overflow = true;
    parsed.magnitude = parsed.magnitude * static_cast<std::uint64_t>(base) + digit;
  }
  return parsed;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

// NaN spellings take no sign, while the infinity spellings may carry one, e.g. "-.inf" but not
// "-.nan".
bool is_special_float(std::string_view text) {
  if (is_one_of(text, {".nan", ".NaN", ".NAN"})) return true;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return is_one_of(text, {".inf", ".Inf", ".INF"});
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos;
}

// [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool is_plain_float(std::string_view text) {
  if (is_special_float(text)) return true;
  // `mantissa_digits` counts the digits on both sides of the point, so "1." and ".5" pass while
  // ".", "+." and "e5" fail; an exponent needs at least one digit, so "1e" and "1e+" fail.
  std::size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const std::size_t int_end = skip_digits(text, pos);
  std::size_t mantissa_digits = int_end - pos;
  pos = int_end;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t frac_end = skip_digits(text, pos + 1);
    mantissa_digits += frac_end - pos - 1;
    pos = frac_end;
  }
  if (mantissa_digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exp_end = skip_digits(text, pos);
    if (exp_end == pos) return false;
    pos = exp_end;
  }
  return pos == text.size();
}

// "!" is the non-specific tag a quoted scalar carries, which YAML resolves to a string just like
// an explicit !!str.
bool is_text_tag(std::string_view tag) { return tag == "!" || tag == kStrTag; }

// Nodes built in code rather than read carry no tag; they are typed like plain scalars.
bool is_plain_tag(std::string_view tag) { return tag == "?" || tag.empty(); }

// The order of tests matters: "12" also matches `is_plain_float`, so integers must be tried first.
// For example "0x1F" is Int, "1.5e3" is Float, and "yes" is Text, because only the six true/false
// spellings count as Bool.
ScalarKind kind_of(const YAML::Node& scalar) {
  const std::string& tag = scalar.Tag();
  if (is_text_tag(tag)) return ScalarKind::Text;
  if (!is_plain_tag(tag)) return ScalarKind::Tagged;
  const std::string& text = scalar.Scalar();
  if (is_one_of(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return ScalarKind::Bool;
  if (parse_int(text)) return ScalarKind::Int;
  if (is_plain_float(text)) return ScalarKind::Float;
  return ScalarKind::Text;
}

// The length prefix keeps renderings unambiguous: "ab" becomes "2:ab", so a text that holds ']' or
// ';' cannot be mistaken for structure.
void append_counted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Only reached for Float scalars, so the text is never empty. `from_chars` takes no leading '+',
// hence the strip. "1.0", "1e0" and "+1." parse to the same double and so format alike.
std::string canonical_float(std::string_view text) {
  if (is_one_of(text, {".nan", ".NaN", ".NAN"})) return "nan";
  if (is_special_float(text)) return text[0] == '-' ? "-inf" : "inf";
  if (text[0] == '+') text.remove_prefix(1);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return fmt::format("{}", value);
}

void append_scalar(std::string& out, const YAML::Node& scalar) {
  const std::string& text = scalar.Scalar();
  switch (kind_of(scalar)) {
    case ScalarKind::Bool:
      // `kind_of` already proved the text is one of the six bool words, so the first letter is
      // enough.
      out += (text[0] == 't' || text[0] == 'T') ? "b1" : "b0";
      return;
    case ScalarKind::Int: {
      // `kind_of` returned Int only because `parse_int` succeeded, so the dereference holds. An
      // overflowing integer keeps its spelling and equals only the same spelling. Otherwise "16",
      // "0x10" and "0o20" all give "i16;", and "-0" gives "i0;" like "0".
      const ParsedInt parsed = *parse_int(text);
      if (parsed.overflow) {
        out += 'I';
        append_counted(out, text);
        return;
      }
      out += (parsed.negative && parsed.magnitude != 0) ? "i-" : "i";
      out += std::to_string(parsed.magnitude);
      out += ';';
      return;
    }
    case ScalarKind::Float:
      out += 'f';
      append_counted(out, canonical_float(text));
      return;
    case ScalarKind::Text:
      out += 's';
      append_counted(out, text);
      return;
    case ScalarKind::Tagged:
      out += 't';
      append_counted(out, scalar.Tag());
      append_counted(out, text);
      return;
  }
}

void append_collection_tag(std::string& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // The default seq and map tags are dropped, so an explicitly tagged !!seq renders like an
  // untagged one.
  if (is_plain_tag(tag) || tag == kSeqTag || tag == kMapTag) return;
  out += 't';
  append_counted(out, tag);
}

// An unambiguous rendering of a value: two nodes render alike exactly when they
// are equal values. Only called on trees already checked for depth and size.
void append_canonical(std::string& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      // Undefined and null share one rendering, so they compare equal.
      out += 'n';
      return;
    case YAML::NodeType::Scalar:
      append_scalar(out, node);
      return;
    case YAML::NodeType::Sequence:
      out += '[';
      append_collection_tag(out, node);
      for (const YAML::Node& item : node) append_canonical(out, item);
      out += ']';
      return;
    case YAML::NodeType::Map:
      out += '{';
      append_collection_tag(out, node);
      // Entries are rendered in iteration order, so two mappings with the same pairs in a
      // different order render differently.
      for (const auto& entry : node) {
        append_canonical(out, entry.first);
        append_canonical(out, entry.second);
      }
      out += '}';
      return;
  }
}

std::string canonical(const YAML::Node& node) {
  std::string out;
  append_canonical(out, node);
  return out;
}

// yaml-cpp marks are zero-based, hence the +1; a node built in code has a null mark and is named
// without a position.
std::string describe_key(const YAML::Node& key) {
  const YAML::Mark mark = key.Mark();
  const std::string name = key.IsScalar() ? "`" + key.Scalar() + "`" : "(a complex key)";
  if (mark.is_null()) return name;
  return fmt::format("{} at line {} column {}", name, mark.line + 1, mark.column + 1);
}

// Walks the document as a reader would see it, aliases expanded, and stops at
// the first thing refused. yaml-cpp shares aliased nodes, and an anchor may even
// refer to the collection it labels, so the limits are what ends the walk.
class Checker {
 public:
  // `max_bytes`: how much text the document may expand to, tags and scalars
  // counted at every place they appear.
  explicit Checker(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::optional<std::string> check(const YAML::Node& node, std::size_t depth) {
    // Nodes are counted on every visit, so a node reached through two aliases counts twice; this
    // is what bounds a self-referencing anchor.
    if (++nodes_ > kMaxNodes) return fmt::format("the document expands to more than {} nodes", kMaxNodes);
    if (depth > kMaxDepth) return fmt::format("the document nests deeper than {} levels", kMaxDepth);
    // Tag bytes count for every node; a scalar then adds its text in `check_scalar`, while a
    // collection is tested here on its tags alone.
    bytes_ += node.Tag().size();
    if (node.IsScalar()) return check_scalar(node);
    if (bytes_ > max_bytes_) return too_long();
    if (node.IsSequence()) return check_sequence(node, depth);
    if (node.IsMap()) return check_map(node, depth);
    // Null and undefined nodes pass with only their count and tag counted.
    return std::nullopt;
  }

 private:
  std::string too_long() const { return fmt::format("the document expands to more than {} bytes of text", max_bytes_); }

  // The reader decodes some escapes ("\N", "\_") to bytes that are not UTF-8;
  // such a text could be written out but never read back.
  std::optional<std::string> check_scalar(const YAML::Node& node) {
    bytes_ += node.Scalar().size();
    if (bytes_ > max_bytes_) return too_long();
    if (common::is_utf8(node.Scalar())) return std::nullopt;
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return "a text is not valid UTF-8";
    return fmt::format("the text at line {} column {} is not valid UTF-8", mark.line + 1, mark.column + 1);
  }

  std::optional<std::string> check_sequence(const YAML::Node& node, std::size_t depth) {
    for (const YAML::Node& item : node) {
      if (auto error = check(item, depth + 1)) return error;
    }
    return std::nullopt;
  }

  std::optional<std::string> check_map(const YAML::Node& node, std::size_t depth) {
    // Keys compare by canonical form, so plain keys 8 and 0x8 collide, but a quoted "8" and a
    // plain 8 do not. The key and value are checked before `canonical` runs, so only checked
    // subtrees are rendered.
    std::unordered_set<std::string> keys;
    for (const auto& entry : node) {
      if (auto error = check(entry.first, depth + 1)) return error;
      if (auto error = check(entry.second, depth + 1)) return error;
      if (!keys.insert(canonical(entry.first)).second) return "duplicate key " + describe_key(entry.first);
    }
    return std::nullopt;
  }

  std::size_t max_bytes_;
  // Both totals accumulate across the whole walk, so one `Checker` serves exactly one document.
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

// Texts that a plain scalar would turn into another type under any common
// schema: numbers of every notation, null and boolean words, merge keys.
bool could_read_as_other_type(std::string_view text) {
  // An empty plain scalar reads as null, so empty text is always quoted.
  if (text.empty()) return true;
  // A leading digit, sign, point or tilde triggers quoting whatever follows, so "1abc" is quoted
  // too.
  if (std::string_view("0123456789+-.~").find(text[0]) != std::string_view::npos) return true;
  // Every word listed below has at most five characters, so longer texts can skip the case
  // folding.
  if (text.size() > 5) return false;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The comparison ignores case, so "Yes", "OFF" and "Null" are quoted as well.
  return is_one_of(lower, {"null", "true", "false", "yes", "no", "on", "off", "y", "n", "<<", "="});
}

// The writer leaves some of these bare (a carriage return reads back as a line
// break and is lost), so every text holding one is written with escapes.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    // Tab and newline fall below 0x20 too, so any multi-line text is written double-quoted with
    // escapes.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void emit_tag(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // Untagged and "?" nodes are written without a tag; any other tag, the default seq and map tags
  // included, is kept verbatim.
  if (is_plain_tag(tag)) return;
  out << YAML::VerbatimTag(tag);
}

void emit_scalar(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // A plain scalar is written bare so that its form, and with it its type, reads back unchanged.
  if (is_plain_tag(tag)) {
    out << node.Scalar();
    return;
  }
  if (is_text_tag(tag)) {
    emit_text(out, node.Scalar());
    return;
  }
  // Any other tag is written double-quoted, so the text under the tag is not retyped.
  out << YAML::VerbatimTag(tag) << YAML::DoubleQuoted << node.Scalar();
}

}  // namespace

common::Result<YAML::Node, MetadataError> load(std::string_view text) {
  // UTF-8 is checked on the raw input; `Checker` checks again after escapes are decoded.
  if (!common::is_utf8(text)) return common::Err{MetadataError::serialization("the text is not valid UTF-8")};
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    // An empty input yields zero documents and fails here with "found 0".
    if (documents.size() != 1) {
      return common::Err{
          MetadataError::serialization(fmt::format("expected one YAML document, found {}", documents.size()))};
    }
    // The byte budget is the input's own length plus `kMaxExpansionBytes`, so only text added
    // through aliases draws on the allowance.
    if (auto error = Checker(text.size() + kMaxExpansionBytes).check(documents.front(), 0))
      return common::Err{MetadataError::serialization(*error)};
    return documents.front();
  } catch (const std::exception& e) {
    return common::Err{MetadataError::serialization(e.what())};
  }
}

void emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      // Undefined is written as null, matching how `canonical` treats it.
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar:
      emit_scalar(out, node);
      return;
    case YAML::NodeType::Sequence:
      emit_tag(out, node);
      out << YAML::BeginSeq;
      for (const YAML::Node& item : node) emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      emit_tag(out, node);
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        emit_key(out, entry.first);
        out << YAML::Value;
        emit(out, entry.second);
      }
      out << YAML::EndMap;
      return;
  }
}

// A collection as a key is written as an explicit "? " key: left implicit, a
// tagged one comes out in a form that does not read back.
void emit_key(YAML::Emitter& out, const YAML::Node& key) {
  // `LongKey` has to come before `Key`, so that the emitter writes the key in explicit form.
  if (key.IsSequence() || key.IsMap()) out << YAML::LongKey;
  out << YAML::Key;
  emit(out, key);
}

void emit_text(YAML::Emitter& out, std::string_view text) {
  if (could_read_as_other_type(text) || has_control_character(text)) out << YAML::DoubleQuoted;
  out << std::string(text);
}

std::optional<std::uint64_t> as_unsigned(const YAML::Node& node) {
  // Any tag other than plain refuses the node, so a quoted '8' gives nullopt. "0x10" gives 16,
  // "-0" gives 0, and "-3" or an overflowing value gives nullopt.
  if (!node.IsScalar() || !is_plain_tag(node.Tag())) return std::nullopt;
  const std::optional<ParsedInt> parsed = parse_int(node.Scalar());
  if (!parsed || parsed->overflow) return std::nullopt;
  if (parsed->negative && parsed->magnitude != 0) return std::nullopt;
  return parsed->magnitude;
}

std::optional<std::string> as_text(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  // The tag is ignored: a plain 8, a quoted "8" and a custom-tagged scalar all yield their text.
  return node.Scalar();
}

bool is_text(const YAML::Node& node, std::string_view text) {
  // A plain "abc" or a quoted "8" matches, but a plain 8 does not, because it is typed Int.
  return node.IsScalar() && kind_of(node) == ScalarKind::Text && node.Scalar() == text;
}

// Both trees are rendered in full, so 8 equals 0x8, and null equals undefined.
bool equal(const YAML::Node& a, const YAML::Node& b) { return canonical(a) == canonical(b); }

}  // namespace velloc::acquisition::yaml_value
