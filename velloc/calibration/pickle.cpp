/*
 * Decodes a pickle stream into a Document by running a stack machine. run reads one opcode at a
 * time, charges it to the Budget, and passes it to step, whose handlers push Values onto stack_;
 * marks_ holds the stack height at each MARK and bounds what an opcode may reach. Containers,
 * strings and big integers live in the Document's side vectors, and a Value refers to them by
 * index, so DUP and memo copies share one container. GLOBAL, REDUCE and BUILD go to Forms, which
 * holds the same Document and Budget. At STOP, finish rejects trailing bytes, walks the final
 * value with check_tree, and moves the Document out.
 */
#include "velloc/calibration/pickle.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "velloc/calibration/pickle_forms.hpp"
#include "velloc/calibration/pickle_text.hpp"

namespace velloc::calibration::pickle {
namespace {

// PROTO accepts a version up to this value and fails on any higher one; a version of 5 or less is
// kept in protocol_ and passed to Forms.
constexpr int kHighestProtocol = 5;

// Pairs a refused opcode byte with the name used in its error message.
struct NamedOpcode {
  std::uint8_t code;
  const char* name;
};

// Opcodes that build objects of a class by calling it or its __new__, ask the
// reader for objects of its own, or pass buffers out of band: none of the
// decoded forms is written with them.
constexpr NamedOpcode kRefused[] = {
    {'i', "INST"},
    {'o', "OBJ"},
    {0x81, "NEWOBJ"},
    {0x92, "NEWOBJ_EX"},
    {'P', "PERSID"},
    {'Q', "BINPERSID"},
    {0x82, "EXT1"},
    {0x83, "EXT2"},
    {0x84, "EXT4"},
    {0x97, "NEXT_BUFFER"},
    {0x98, "READONLY_BUFFER"},
};

// Linear search over kRefused. step calls it only after every handled opcode has been tried, so
// that a refused opcode gets its own message rather than the "unknown opcode" one.
const char* refused_name(std::uint8_t op) {
  for (const auto& r : kRefused)
    if (r.code == op) return r.name;
  return nullptr;
}

// Bools and ints share the integer field and differ only in kind.
Value make_int(std::int64_t v) {
  Value x;
  x.kind = Kind::Int;
  x.integer = v;
  return x;
}

Value make_bool(bool v) {
  Value x;
  x.kind = Kind::Bool;
  x.integer = v ? 1 : 0;
  return x;
}

Value make_real(Kind kind, double v) {
  Value x;
  x.kind = kind;
  x.real = v;
  return x;
}

// The index is narrowed to 32 bits, so every side table is addressed through a uint32 ref.
Value make_ref(Kind kind, std::size_t index, std::uint8_t flags = 0) {
  Value x;
  x.kind = kind;
  x.flags = flags;
  x.ref = static_cast<std::uint32_t>(index);
  return x;
}

// Walks from the last byte to the first, so {0x34, 0x12} gives 0x1234 and an empty span gives 0.
// Callers pass at most 8 bytes; any beyond that would shift out of the result.
std::uint64_t read_le(Bytes b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// The integer texts of INT and LONG in the form picklers write them: a sign
// and ASCII digits. Spaces, underscores and other bases, which the
// interpreter's unpickler reads its own way but no pickler writes, are refused.
struct IntText {
  // Set only for a leading '-'; a leading '+' is dropped and leaves it false.
  bool negative = false;
  // Never empty, and holds only '0' to '9'.
  std::string_view digits;
};

std::optional<IntText> split_int_text(std::string_view t) {
  IntText out;
  // Only one sign is taken, so "+-1" fails on the digit check below.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    out.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // A bare sign, an empty text or any non-digit fails: "-" and " 1" both give nullopt.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  out.digits = t;
  return out;
}

// The value of `digits` in `base`, when it fits in 64 bits.
std::optional<std::uint64_t> magnitude(std::string_view digits, unsigned base) {
  std::uint64_t v = 0;
  for (char c : digits) {
    // The digits are already decimal, so d >= base can only hold for an 8 or 9 in base 8: "017"
    // gives 15, and "019" gives nullopt. Overflow in either the multiply or the add also gives
    // nullopt, and the caller then falls back to the big-integer path.
    const auto d = static_cast<unsigned>(c - '0');
    if (d >= base || __builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> signed_value(bool negative, std::uint64_t m) {
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  // The magnitude 2^63 fits only as a negative value. ~m + 1 is the two's-complement negation, so
  // m = 2^63 with negative set gives INT64_MIN.
  if (m > kMinMagnitude || (m == kMinMagnitude && !negative)) return std::nullopt;
  return static_cast<std::int64_t>(negative ? ~m + 1 : m);
}

// The nearest double of a decimal integer text, infinite past the doubles.
double nearest_double(std::string_view text) {
  double d = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The sign of the infinity follows the text's first character, which push_decimal writes as '-'
  // or a digit.
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  return d;
}

bool is_ascii(std::string_view s) {
  // True when no byte has its high bit set; an empty text counts as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// The interpreter reads the byte strings of the old protocols as ASCII text
// and fails on any other byte, wherever the string is used.
constexpr const char* kLegacyNotAscii = "a byte string of protocols 0 to 2 that is not ASCII text";

// Two's-complement little-endian integers of LONG1 and LONG4.
Value integer_from_bytes(Bytes b) {
  // An empty LONG1 payload means zero.
  if (b.empty()) return make_int(0);
  const bool negative = (b.back() & 0x80) != 0;
  if (b.size() <= 8) {
    std::uint64_t v = read_le(b);
    // Sign-extends a short negative: {0xff} gives 0xff with all higher bits set, which is -1.
    // Exactly 8 bytes already form the full two's-complement value and need no extension.
    if (negative && b.size() < 8) v |= ~std::uint64_t{0} << (8 * b.size());
    return make_int(static_cast<std::int64_t>(v));
  }
  // Magnitude of a negative value: invert every byte and add one at the end.
  double magnitude = 0;
  // The inverted bytes give |v| - 1, hence the +1 below. For example, nine 0xff bytes invert to
  // all zeros, so the magnitude is 0 and the value is -1. Only the nearest double is computed
  // here; push_long_bytes keeps the exact bytes.
  for (std::size_t i = b.size(); i-- > 0;) magnitude = magnitude * 256 + (negative ? 255 - b[i] : b[i]);
  return make_real(Kind::BigInt, negative ? -(magnitude + 1) : magnitude);
}

// Returns -1 for any non-hex character, which hex_number turns into failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Callers pass exactly 2, 4 or 8 digits, so the 32-bit result cannot overflow. An empty text would
// give 0, but no caller passes one.
std::optional<std::uint32_t> hex_number(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// The raw-unicode-escape form of protocol 0 texts: bytes are Latin-1 code
// points, and \uXXXX or \UXXXXXXXX after an odd run of backslashes is an escape.
std::optional<std::string> decode_raw_unicode_escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      // Each plain byte is a Latin-1 code point, so 0xE9 becomes the two UTF-8 bytes of U+00E9.
      append_utf8(out, static_cast<unsigned char>(in[i++]));
      continue;
    }
    std::size_t run = 0;
    while (i < in.size() && in[i] == '\\') ++run, ++i;
    // Only an odd run escapes. A single backslash before "u0041" gives "A". Two backslashes before
    // it are kept as two and the 'u' is literal. Three keep two and escape the rest.
    const bool escape = run % 2 == 1 && i < in.size() && (in[i] == 'u' || in[i] == 'U');
    out.append(escape ? run - 1 : run, '\\');
    if (!escape) continue;
    const std::size_t width = in[i] == 'u' ? 4 : 8;
    // Counts the characters after the 'u' or 'U'; fewer than 4 or 8 left fails the whole text.
    if (in.size() - i - 1 < width) return std::nullopt;
    const auto cp = hex_number(in.substr(i + 1, width));
    // A code point that append_utf8 rejects fails the text, as does a non-hex digit.
    if (!cp || !append_utf8(out, *cp)) return std::nullopt;
    i += 1 + width;
  }
  return out;
}

// The escapes of a quoted protocol 0 byte string (STRING).
std::optional<std::string> decode_string_escapes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    // A backslash as the last character fails.
    if (++i == in.size()) return std::nullopt;
    const char c = in[i];
    switch (c) {
      // A backslash followed by a newline is a line continuation and adds nothing.
      case '\n':
        break;
      case '\\':
      case '\'':
      case '"':
        out += c;
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        // Exactly two hex digits must follow: "\x4" at the end fails, and "\x41" gives 'A'.
        const auto v = in.size() - i - 1 >= 2 ? hex_number(in.substr(i + 1, 2)) : std::nullopt;
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      default:
        // Up to three octal digits, masked to a byte, so "\101" gives 'A' and "\777" gives 0xFF. i
        // moves by n - 1 because the loop adds one more.
        if (c >= '0' && c <= '7') {
          unsigned v = 0;
          std::size_t n = 0;
          for (; n < 3 && i + n < in.size() && in[i + n] >= '0' && in[i + n] <= '7'; ++n) v = v * 8 + (in[i + n] - '0');
          out += static_cast<char>(v & 0xFF);
          i += n - 1;
        } else {
          // An unknown escape such as "\q" is kept as the backslash and the character.
          out += '\\';
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

// Each Decoder reads one input, and run is called once. The stack, the marks and the memo hold
// Values whose refs point into doc_, so they are meaningful only together with it.
class Decoder {
 public:
  // forms_ receives references to doc_ and budget_, which are declared before it and so are built
  // first.
  Decoder(Buffer data, const Limits& limits) : limits_(limits), budget_(limits), forms_(doc_, budget_) {
    doc_.input_ = std::move(data);
    // data_ views the Document's own copy, so every view pushed by push_view points into storage
    // that the returned Document holds.
    data_ = Bytes(doc_.input_);
  }

  common::Result<Document, MiscDataError> run() {
    while (pos_ < data_.size()) {
      // Kept per opcode so that every error reports where its opcode began, even after its
      // arguments have been consumed.
      op_offset_ = pos_;
      const std::uint8_t op = data_[pos_++];
      if (op == '.') return finish();
      // The budget is charged before the opcode runs, so a stream fails at the first opcode past a
      // limit.
      if (auto over = budget_.count(op)) return fail(*over);
      KESTROVA_TRY(step(op));
    }
    op_offset_ = pos_;
    // The offset reported here is the end of the data.
    return fail("data truncated before STOP");
  }

 private:
  using Step = common::Status<MiscDataError>;

  common::Err<MiscDataError> fail(std::string what) const {
    // For example, "pickle: stack underflow at offset 17".
    return common::Err{MiscDataError::serialization("pickle: " + what + " at offset " + std::to_string(op_offset_))};
  }

  // --- input ---

  common::Result<Bytes, MiscDataError> take(std::uint64_t n) {
    // The announced count is compared with the bytes left before any cast, so a 64-bit count near
    // the maximum cannot wrap pos_.
    if (n > data_.size() - pos_)
      return fail("data truncated: " + std::to_string(n) + " bytes announced, " + std::to_string(data_.size() - pos_) +
                  " left");
    // A view into the input; nothing is copied.
    Bytes b = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return b;
  }

  common::Result<std::uint64_t, MiscDataError> take_le(std::size_t width) {
    auto b = take(width);
    if (!b) return common::Err{std::move(b).error()};
    return read_le(*b);
  }

  common::Result<std::string_view, MiscDataError> take_line() {
    const auto* begin = data_.data() + pos_;
    // The search runs only over the unread bytes; a final line without '\n' fails instead of
    // ending at the end of the data.
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', data_.size() - pos_));
    if (nl == nullptr) return fail("data truncated: line without end");
    // The returned text excludes the newline, and pos_ moves past it.
    pos_ += static_cast<std::size_t>(nl - begin) + 1;
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nl - begin));
  }

  // --- stack ---

  std::size_t frame_start() const { return marks_.empty() ? 0 : marks_.back(); }
  // Items below the innermost MARK belong to an outer frame; every pop and underflow check counts
  // only this frame.
  std::size_t frame_size() const { return stack_.size() - frame_start(); }

  Step push(Value v) {
    stack_.push_back(v);
    return {};
  }

  common::Result<Value, MiscDataError> top() const {
    // An item below a MARK is not reachable, so a full stack with an empty frame still underflows.
    if (frame_size() == 0) return fail("stack underflow");
    return stack_.back();
  }

  // The stack index of the first item above the innermost MARK, which is removed.
  common::Result<std::size_t, MiscDataError> pop_mark() {
    // Fails when no MARK is open, for example on 'l' without a preceding '('.
    if (marks_.empty()) return fail("MARK expected");
    const std::size_t start = marks_.back();
    marks_.pop_back();
    return start;
  }

  // --- values ---

  std::uint32_t depth_of(const Value& v) const { return v.is_container() ? doc_.containers_[v.ref].depth : 0; }

  Step check_depth(std::uint32_t depth) const {
    // A depth equal to max_depth passes; one more fails.
    if (depth > limits_.max_depth) return fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
    return {};
  }

  Step push_container(Kind kind, std::size_t first_item) {
    // Moves the frame's items from first_item upward into the container and cuts the stack back to
    // first_item. An empty container has depth 1, and a tuple holding one empty list has depth 2.
    Container c{kind, 1, {stack_.begin() + static_cast<std::ptrdiff_t>(first_item), stack_.end()}};
    stack_.resize(first_item);
    for (const auto& item : c.items) c.depth = std::max(c.depth, depth_of(item) + 1);
    KESTROVA_TRY(check_depth(c.depth));
    // Dict items are flat key, value pairs, so an odd count has a key without a value.
    if (kind == Kind::Dict && c.items.size() % 2 != 0) return fail("odd number of items for a dict");
    if ((kind == Kind::Dict || kind == Kind::FrozenSet) && !all_have_hash(c.items, kind == Kind::Dict ? 2 : 1))
      return fail(kNoHashKey);
    // A tuple with an item that has no hash is flagged, so that using it later as a key or set
    // item fails.
    const std::uint8_t flags = kind == Kind::Tuple && !all_have_hash(c.items) ? kNoHash : 0;
    doc_.containers_.push_back(std::move(c));
    return push(make_ref(kind, doc_.containers_.size() - 1, flags));
  }

  Step push_string(Kind kind, std::string s, std::uint8_t flags = 0) {
    // Text that was decoded rather than taken from the input is owned by doc_.made_ and referred
    // to through strings_ like any other text.
    doc_.made_.push_back(std::move(s));
    return push_view(kind, doc_.made_.back(), flags);
  }

  Step push_view(Kind kind, std::string_view s, std::uint8_t flags = 0) {
    doc_.strings_.push_back(s);
    return push(make_ref(kind, doc_.strings_.size() - 1, flags));
  }

  static std::string_view view_of(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

  // A run of bytes after its little-endian length; the 4-byte lengths of the
  // oldest opcodes are signed.
  common::Result<Bytes, MiscDataError> take_counted(std::size_t length_width, bool signed_length) {
    auto n = take_le(length_width);
    if (!n) return common::Err{std::move(n).error()};
    // BINSTRING's length is a signed 32-bit count, so 0xFFFFFFFF (that is, -1) is refused rather
    // than read as four billion bytes.
    if (signed_length && (*n & 0x80000000u) != 0) return fail("negative byte count");
    return take(*n);
  }

  Step push_counted(Kind kind, std::size_t length_width, bool signed_length = false, std::uint8_t flags = 0) {
    auto b = take_counted(length_width, signed_length);
    if (!b) return common::Err{std::move(b).error()};
    // Only the legacy byte-string opcodes carry kLegacyString, and only those are held to ASCII.
    if ((flags & kLegacyString) != 0 && !is_ascii(view_of(*b))) return fail(kLegacyNotAscii);
    if (kind == Kind::Text && !is_unpickled_text(view_of(*b))) return fail("a text that is not UTF-8");
    return push_view(kind, view_of(*b), flags);
  }

  // Adds items to the list or dict `target`, which keeps its identity.
  Step extend(Value target, Kind expected, std::span<const Value> items) {
    // An OrderedDict takes SETITEM and SETITEMS like a dict.
    const Kind kind = target.kind == Kind::OrderedDict ? Kind::Dict : target.kind;
    if (kind != expected) {
      if (expected == Kind::Set) return fail("add items to something that is not a set");
      return fail(expected == Kind::List ? "append to something that is not a list"
                                         : "set an item of something that is not a dict");
    }
    // The new depth starts from the target's current depth, and the container keeps its index, so
    // every Value that refers to it sees the new items. Containers that already hold it keep their
    // old depth, which check_tree recounts at the end.
    std::uint32_t depth = doc_.containers_[target.ref].depth;
    for (const auto& item : items) depth = std::max(depth, depth_of(item) + 1);
    KESTROVA_TRY(check_depth(depth));
    if (expected != Kind::List && !all_have_hash(items, expected == Kind::Dict ? 2 : 1)) return fail(kNoHashKey);
    Container& c = doc_.containers_[target.ref];
    c.depth = depth;
    c.items.insert(c.items.end(), items.begin(), items.end());
    return {};
  }

  Step extend_from_mark(Kind expected) {
    auto start = pop_mark();
    if (!start) return common::Err{std::move(start).error()};
    // The target is the item just below the MARK. After that MARK is popped, frame_start is the
    // next outer mark, so the target must lie above it: '(' on an empty stack followed by 'e'
    // fails here.
    if (*start <= frame_start()) return fail("stack underflow");
    // The span points into stack_ and is used before the resize below shrinks it.
    std::span<const Value> items(stack_.data() + *start, stack_.size() - *start);
    // Checked before the target is touched, so a failing SETITEMS leaves the dict as it was.
    if (expected == Kind::Dict && items.size() % 2 != 0) return fail("odd number of items for a dict");
    KESTROVA_TRY(extend(stack_[*start - 1], expected, items));
    stack_.resize(*start);
    return {};
  }

  Step extend_from_stack(Kind expected, std::size_t count) {
    // The frame needs the items plus the target beneath them: 2 for APPEND and 3 for SETITEM.
    if (frame_size() < count + 1) return fail("stack underflow");
    const std::size_t first = stack_.size() - count;
    KESTROVA_TRY(extend(stack_[first - 1], expected, std::span<const Value>(stack_.data() + first, count)));
    stack_.resize(first);
    return {};
  }

  Step push_tuple_of(std::size_t count) {
    if (frame_size() < count) return fail("stack underflow");
    return push_container(Kind::Tuple, stack_.size() - count);
  }

  Step push_from_mark(Kind kind) {
    auto start = pop_mark();
    if (!start) return common::Err{std::move(start).error()};
    return push_container(kind, *start);
  }

  // --- memo ---

  // Indices stay below the bound that any reader of the item keeps to. Slots
  // written in order (as every writer numbers them) are held in a vector
  // indexed by slot; one far beyond those written so far goes to a map, so that
  // slots far apart still cost one entry each, not room for every slot below.
  bool memo_dense(std::uint64_t index) const {
    // Slots past the vector stay dense while they are at most twice the entries written plus the
    // slack. With 10 entries, slot 1044 goes into the vector and slot 1045 into the map.
    return index < memo_.size() || index <= 2 * memo_entries_ + kMemoSlack;
  }

  Step memo_put(std::uint64_t index) {
    // The index bound is checked before anything else, so an out-of-range slot fails even on an
    // empty stack.
    if (auto beyond = budget_.check_memo_index(index)) return fail(*beyond);
    if (frame_size() == 0) return fail("stack underflow");
    doc_.share(stack_.back());
    const Value& v = stack_.back();
    if (!memo_dense(index)) {
      // insert_or_assign reports whether the slot was new; rewriting a slot replaces its value
      // without counting it again.
      memo_entries_ += sparse_memo_.insert_or_assign(index, v).second ? 1 : 0;
      return {};
    }
    if (index >= memo_.size()) {
      memo_.resize(static_cast<std::size_t>(index) + 1);
      // memo_written_ marks the written slots, because an unwritten Value in memo_ is the default
      // Value that 'N' pushes as None and cannot be told apart from it.
      memo_written_.resize(static_cast<std::size_t>(index) + 1);
    }
    if (memo_written_[index] == 0) {
      // A slot written to the map before the vector reached it moves here.
      const bool moved = !sparse_memo_.empty() && sparse_memo_.erase(index) != 0;
      // memo_entries_ counts distinct slots, so a slot moved from the map is not counted twice.
      // MEMOIZE uses this count as its next slot, as the interpreter's memo length does.
      memo_entries_ += moved ? 0 : 1;
      memo_written_[index] = 1;
    }
    memo_[index] = v;
    return {};
  }

  Step memo_get(std::uint64_t index) {
    // A slot is looked up in the vector first and in the map second; because memo_put moves a slot
    // out of the map when the vector reaches it, the two never disagree.
    if (index < memo_.size() && memo_written_[index] != 0) return push(memo_[index]);
    auto slot = sparse_memo_.find(index);
    if (slot == sparse_memo_.end()) return fail("memo entry " + std::to_string(index) + " not found");
    return push(slot->second);
  }

  common::Result<std::uint64_t, MiscDataError> text_index() {
    auto line = take_line();
    if (!line) return common::Err{std::move(line).error()};
    std::uint64_t index = 0;
    auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), index);
    // The whole line must be a decimal number, so "12 " or "-1" fails.
    if (ec != std::errc() || p != line->data() + line->size()) return fail("invalid memo index");
    return index;
  }

  template <class Op>
  Step with_le(std::size_t width, Op op) {
    // Reads the fixed-width little-endian argument, then hands it to op; a truncated argument
    // returns the take error without calling op.
    auto v = take_le(width);
    if (!v) return common::Err{std::move(v).error()};
    return op(*v);
  }

  template <class Op>
  Step with_line(Op op) {
    // Reads the newline-ended argument, then hands it to op.
    auto line = take_line();
    if (!line) return common::Err{std::move(line).error()};
    return op(*line);
  }

  // --- opcodes ---

  // INT as the interpreter's unpickler reads it: C's strtol with base 0 over
  // the whole text, so that a leading zero makes it octal and a text of two
  // characters worth 0 or 1 a bool; past 64 bits Python's int(text, 0), which
  // takes no leading zero.
  Step push_int_text(std::string_view t) {
    const auto parts = split_int_text(t);
    if (!parts) return fail("invalid integer text");
    // "0" alone is decimal, and any longer text with a leading zero is octal: "010" gives 8, and
    // "09" fails because 9 is not an octal digit.
    const bool octal = parts->digits.size() > 1 && parts->digits.front() == '0';
    const auto m = magnitude(parts->digits, octal ? 8 : 10);
    const auto v = m ? signed_value(parts->negative, *m) : std::nullopt;
    // Protocol 0 writes True and False as "01" and "00", so those become bools, while "1" stays
    // the integer 1 and "-1" stays -1.
    if (v && t.size() == 2 && (*v == 0 || *v == 1)) return push(make_bool(*v == 1));
    if (v) return push(make_int(*v));
    // An octal text too large for 64 bits fails, because int(text, 0) would not accept its leading
    // zero.
    if (octal) return fail("invalid integer text");
    return push_decimal(*parts);
  }

  // LONG: Python's int(text, 0) after one trailing L, a leading zero only in a zero.
  Step push_long_text(std::string_view t) {
    // Only one trailing L is removed, so "5LL" fails on the digit check.
    if (!t.empty() && t.back() == 'L') t.remove_suffix(1);
    const auto parts = split_int_text(t);
    // A leading zero is allowed only in an all-zero text: "00" passes, and "007" fails.
    if (!parts || (parts->digits.front() == '0' && parts->digits.find_first_not_of('0') != std::string_view::npos))
      return fail("invalid integer text");
    const auto m = magnitude(parts->digits, 10);
    const auto v = m ? signed_value(parts->negative, *m) : std::nullopt;
    if (v) return push(make_int(*v));
    return push_decimal(*parts);
  }

  // An integer past 64 bits, as its decimal text and nearest double. Reading
  // decimal text into an integer costs the square of its length, so the
  // squares are bounded: no item makes the reader spin, whatever the
  // interpreter's own digit limit.
  Step push_decimal(const IntText& parts) {
    const std::uint64_t n = parts.digits.size();
    // The cost adds up over the whole decode, not per integer. A 1,000-digit integer costs
    // 1,000,000, and the limit fails the first text that takes the running total past it.
    digit_work_ += n * n;
    if (digit_work_ > kMaxDigitWork)
      return fail("integer texts of more digits than " + std::to_string(kMaxDigitWork) + " squared digits");
    std::string text = parts.negative ? "-" : "";
    text += parts.digits;
    const double nearest = nearest_double(text);
    // The Value carries the nearest double in real, and its ref, set by push_big_int, indexes the
    // exact decimal text.
    return push_big_int(make_real(Kind::BigInt, nearest), BigInt{std::move(text), true});
  }

  Step push_big_int(Value v, BigInt exact) {
    doc_.big_ints_.push_back(std::move(exact));
    // The ref is overwritten with the big_ints_ index; for LONG1 and LONG4 the real field still
    // holds the value computed from the bytes.
    v.ref = static_cast<std::uint32_t>(doc_.big_ints_.size() - 1);
    return push(v);
  }

  Step push_float_text(std::string_view t) {
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole line must be one number, and an empty line fails before the parse result is looked
    // at.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return fail("invalid float text");
    return push(make_real(Kind::Float, d));
  }

  // The opcode of nearly every number of a table: read in place, big-endian.
  Step push_binfloat() {
    // On a short read the error comes from take, so the message names the 8 announced bytes and
    // the bytes left.
    if (data_.size() - pos_ < 8) return common::Err{take(8).error()};
    std::uint64_t bits = 0;
    std::memcpy(&bits, data_.data() + pos_, 8);
    pos_ += 8;
    // The stored bytes are big-endian, so they are swapped on little-endian hosts before the bits
    // are read as a double.
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    return push(make_real(Kind::Float, std::bit_cast<double>(bits)));
  }

  Step push_long_bytes(std::size_t length_width) {
    // LONG1 has a 1-byte length and LONG4 a signed 4-byte length.
    auto b = take_counted(length_width, length_width == 4);
    if (!b) return common::Err{std::move(b).error()};
    const Value v = integer_from_bytes(*b);
    // Past 8 bytes, the exact two's-complement bytes are kept next to the nearest double.
    if (v.kind == Kind::BigInt) return push_big_int(v, BigInt{std::string(b->begin(), b->end()), false});
    return push(v);
  }

  Step push_unicode_text(std::string_view t) {
    auto s = decode_raw_unicode_escape(t);
    if (!s) return fail("invalid escape in text");
    return push_string(Kind::Text, std::move(*s));
  }

  Step push_quoted_string(std::string_view t) {
    // The quotes must match and be single or double: "'abc'" passes, and "'abc\"" fails.
    if (t.size() < 2 || t.front() != t.back() || (t.front() != '\'' && t.front() != '"'))
      return fail("STRING argument must be quoted");
    auto s = decode_string_escapes(t.substr(1, t.size() - 2));
    if (!s) return fail("invalid escape in byte string");
    // The ASCII check runs after the escapes are decoded, so "\xff" in the text fails here.
    if (!is_ascii(*s)) return fail(kLegacyNotAscii);
    return push_string(Kind::Bytes, std::move(*s), kLegacyString);
  }

  // --- the forms of pickle_forms.hpp ---

  common::Result<Value, MiscDataError> pop() {
    if (frame_size() == 0) return fail("stack underflow");
    const Value v = stack_.back();
    stack_.pop_back();
    return v;
  }

  Step push_made(common::Result<Value, std::string> made) {
    // Forms reports problems as plain strings; they gain the prefix and offset here.
    if (!made) return fail(made.error());
    return push(*made);
  }

  Step global_from_lines() {
    auto module = take_line();
    if (!module) return common::Err{std::move(module).error()};
    auto name = take_line();
    if (!name) return common::Err{std::move(name).error()};
    // GLOBAL takes the module from the first line and the name from the second.
    return push_made(forms_.global(*module, *name, protocol_));
  }

  Step stack_global() {
    // The name is on top and the module beneath it, so they are popped in that order.
    auto name = pop();
    if (!name) return common::Err{std::move(name).error()};
    auto module = pop();
    if (!module) return common::Err{std::move(module).error()};
    if (module->kind != Kind::Text || name->kind != Kind::Text) return fail("STACK_GLOBAL of something not a text");
    return push_made(forms_.global(doc_.string(*module), doc_.string(*name), protocol_));
  }

  Step reduce() {
    // The argument tuple is on top and the callable beneath it.
    auto args = pop();
    if (!args) return common::Err{std::move(args).error()};
    auto callable = pop();
    if (!callable) return common::Err{std::move(callable).error()};
    return push_made(forms_.reduce(*callable, *args));
  }

  Step build() {
    auto state = pop();
    if (!state) return common::Err{std::move(state).error()};
    // The target stays on the stack, and forms_.build changes it in place.
    auto target = top();
    if (!target) return common::Err{std::move(target).error()};
    if (auto problem = forms_.build(*target, *state)) return fail(*problem);
    return {};
  }

  Step push_bytearray() {
    // BYTEARRAY8 has an unsigned 8-byte length.
    auto b = take_counted(8, false);
    if (!b) return common::Err{std::move(b).error()};
    return push_view(Kind::ByteArray, view_of(*b));
  }

  // --- the whole value ---

  // Only these kinds can be misplaced: the walk over millions of numbers asks
  // no more of each.
  static bool may_be_misplaced(const Value& v) {
    // A cheap filter, so that misplaced, which may read doc_.arrays_, runs only for these kinds.
    return v.kind == Kind::Callable || v.kind == Kind::DType || v.kind == Kind::Array;
  }

  // Why a value may not stand inside the decoded value, if it may not.
  std::optional<std::string> misplaced(const Value& v) const {
    // A callable from a global that was never reduced, a bare dtype, or an array that never got
    // its state may sit on the stack during decoding but not in the final value.
    if (v.kind == Kind::Callable) return "global " + Forms::name_of(v) + " is not a value of the decoded forms";
    if (v.kind == Kind::DType) return std::string("a numpy dtype on its own is not one of the decoded forms");
    if (v.kind == Kind::Array && !doc_.arrays_[v.ref].complete) return std::string("a numpy array without its state");
    return std::nullopt;
  }

  // The nesting of the whole value, walked once per container without
  // recursion: items added to a container after it was placed in another make
  // the depths counted on the way too small, and may even make a cycle.
  Step check_tree(const Value& root) {
    if (auto problem = misplaced(root)) return fail(*problem);
    if (!root.is_container()) return {};
    // depth holds 0 for a container not yet seen, kOnPath for one on the current path, and
    // otherwise its height. A container reached again while on the path is a cycle; one reached
    // after it is finished reuses its height, so each container is walked only once.
    constexpr std::uint32_t kOnPath = ~std::uint32_t{0};
    struct Frame {
      std::uint32_t ref;
      std::size_t next;
      std::uint32_t deepest;
    };
    std::vector<std::uint32_t> depth(doc_.containers_.size(), 0);
    // Frame.next is the next item to visit, and deepest is the greatest height among the children
    // seen so far.
    std::vector<Frame> path{{root.ref, 0, 0}};
    depth[root.ref] = kOnPath;
    while (!path.empty()) {
      Frame& frame = path.back();
      const auto& items = doc_.containers_[frame.ref].items;
      if (frame.next == items.size()) {
        // Height is the deepest child plus one. A root list holding one empty list: the child ends
        // with height 1, the root with height 2.
        const std::uint32_t d = frame.deepest + 1;
        depth[frame.ref] = d;
        path.pop_back();
        if (!path.empty()) path.back().deepest = std::max(path.back().deepest, d);
        continue;
      }
      const Value& item = items[frame.next++];
      if (!item.is_container()) {
        if (may_be_misplaced(item))
          if (auto problem = misplaced(item)) return fail(*problem);
        continue;
      }
      const std::uint32_t d = depth[item.ref];
      if (d == kOnPath) return fail("a container that holds itself");
      if (d != 0) {
        // path.size() is the level of the current container, counting the root as 1. A finished
        // child of height d therefore reaches path.size() + d levels.
        KESTROVA_TRY(check_depth(static_cast<std::uint32_t>(path.size()) + d));
        frame.deepest = std::max(frame.deepest, d);
        continue;
      }
      // The child would sit at level path.size() + 1, which is checked before it is entered.
      KESTROVA_TRY(check_depth(static_cast<std::uint32_t>(path.size()) + 1));
      depth[item.ref] = kOnPath;
      path.push_back({item.ref, 0, 0});
    }
    return {};
  }

  Step pop_value_or_mark() {
    // POP removes the top item of the frame; on an empty frame it removes the innermost MARK
    // instead.
    if (frame_size() > 0) {
      stack_.pop_back();
      return {};
    }
    return pop_to_mark();
  }

  Step pop_to_mark() {
    auto start = pop_mark();
    if (!start) return common::Err{std::move(start).error()};
    // POP_MARK drops every item above the innermost MARK along with the mark itself.
    stack_.resize(*start);
    return {};
  }

  Step mark() {
    // A MARK is only the stack height at that moment; the items pushed after it form the new
    // frame.
    marks_.push_back(stack_.size());
    return {};
  }

  Step dup() {
    if (frame_size() == 0) return fail("stack underflow");
    // The copy holds the same refs, so both stack entries refer to one container or string.
    doc_.share(stack_.back());
    return push(stack_.back());
  }

  Step proto() {
    return with_le(1, [this](std::uint64_t v) -> Step {
      if (v > kHighestProtocol) return fail("unsupported protocol " + std::to_string(v));
      protocol_ = static_cast<int>(v);
      return {};
    });
  }

  Step frame() {
    return with_le(8, [this](std::uint64_t n) -> Step {
      // Only checks that the announced bytes are present. The opcodes inside the frame are then
      // read as if it were not there, so no frame boundary is checked.
      if (n > data_.size() - pos_)
        return fail("truncated frame: " + std::to_string(n) + " bytes announced, " +
                    std::to_string(data_.size() - pos_) + " left");
      return {};
    });
  }

  Step step(std::uint8_t op) {
    switch (op) {
      case 'N':
        return push(Value{});
      case 0x88:
        return push(make_bool(true));
      case 0x89:
        return push(make_bool(false));
      case 'I':
        return with_line([this](std::string_view t) { return push_int_text(t); });
      case 'L':
        return with_line([this](std::string_view t) { return push_long_text(t); });
      case 'K':
        // BININT1 and BININT2 are unsigned; BININT, below, is signed 32-bit, so 0xFFFFFFFF reads
        // as -1.
        return with_le(1, [this](std::uint64_t v) { return push(make_int(static_cast<std::int64_t>(v))); });
      case 'M':
        return with_le(2, [this](std::uint64_t v) { return push(make_int(static_cast<std::int64_t>(v))); });
      case 'J':
        return with_le(4, [this](std::uint64_t v) { return push(make_int(static_cast<std::int32_t>(v))); });
      case 0x8a:
        return push_long_bytes(1);
      case 0x8b:
        return push_long_bytes(4);
      case 'F':
        return with_line([this](std::string_view t) { return push_float_text(t); });
      case 'G':
        return push_binfloat();
      case 'V':
        return with_line([this](std::string_view t) { return push_unicode_text(t); });
      case 0x8c:
        return push_counted(Kind::Text, 1);
      case 'X':
        return push_counted(Kind::Text, 4);
      case 0x8d:
        return push_counted(Kind::Text, 8);
      case 'S':
        return with_line([this](std::string_view t) { return push_quoted_string(t); });
      case 'T':
        // BINSTRING and SHORT_BINSTRING are the legacy byte strings that must be ASCII; the
        // BINBYTES opcodes below are not held to that.
        return push_counted(Kind::Bytes, 4, true, kLegacyString);
      case 'U':
        return push_counted(Kind::Bytes, 1, false, kLegacyString);
      case 'C':
        return push_counted(Kind::Bytes, 1);
      case 'B':
        return push_counted(Kind::Bytes, 4);
      case 0x8e:
        return push_counted(Kind::Bytes, 8);
      case ']':
        // The empty-container opcodes pass the current stack height as the first item, so no items
        // are taken.
        return push_container(Kind::List, stack_.size());
      case '}':
        return push_container(Kind::Dict, stack_.size());
      case ')':
        return push_container(Kind::Tuple, stack_.size());
      case 'l':
        return push_from_mark(Kind::List);
      case 'd':
        return push_from_mark(Kind::Dict);
      case 't':
        return push_from_mark(Kind::Tuple);
      case 0x85:
        return push_tuple_of(1);
      case 0x86:
        return push_tuple_of(2);
      case 0x87:
        return push_tuple_of(3);
      case 'a':
        return extend_from_stack(Kind::List, 1);
      case 'e':
        return extend_from_mark(Kind::List);
      case 's':
        return extend_from_stack(Kind::Dict, 2);
      case 'u':
        return extend_from_mark(Kind::Dict);
      case '(':
        return mark();
      case '0':
        return pop_value_or_mark();
      case '1':
        return pop_to_mark();
      case '2':
        return dup();
      case 'p':
        return with_index(text_index(), &Decoder::memo_put);
      case 'q':
        return with_index(take_le(1), &Decoder::memo_put);
      case 'r':
        return with_index(take_le(4), &Decoder::memo_put);
      case 0x94:
        // MEMOIZE stores the top item in the slot numbered by the count of slots written so far.
        return memo_put(memo_entries_);
      case 'g':
        return with_index(text_index(), &Decoder::memo_get);
      case 'h':
        return with_index(take_le(1), &Decoder::memo_get);
      case 'j':
        return with_index(take_le(4), &Decoder::memo_get);
      case 'c':
        return global_from_lines();
      case 0x93:
        return stack_global();
      case 'R':
        return reduce();
      case 'b':
        return build();
      case 0x8f:
        return push_container(Kind::Set, stack_.size());
      case 0x90:
        return extend_from_mark(Kind::Set);
      case 0x91:
        return push_from_mark(Kind::FrozenSet);
      case 0x96:
        return push_bytearray();
      case 0x80:
        return proto();
      case 0x95:
        return frame();
      default:
        break;
    }
    if (const char* name = refused_name(op))
      return fail(std::string(name) + " is not supported: none of the decoded forms is written with it");
    char hex[8];
    // The byte is formatted as two hex digits, for example "0xff".
    std::snprintf(hex, sizeof hex, "0x%02x", op);
    return fail(std::string("unknown opcode ") + hex);
  }

  // The index argument is evaluated before the call, so the line or bytes are already consumed; a
  // failed read returns its error without calling op.
  Step with_index(common::Result<std::uint64_t, MiscDataError> index, Step (Decoder::*op)(std::uint64_t)) {
    if (!index) return common::Err{std::move(index).error()};
    return (this->*op)(*index);
  }

  common::Result<Document, MiscDataError> finish() {
    // The result is the top item of the current frame; an empty frame at STOP fails.
    if (frame_size() == 0) return fail("stack underflow");
    // Any byte after STOP fails with the count of bytes left, for example "3 bytes after STOP".
    if (pos_ != data_.size()) return fail(std::to_string(data_.size() - pos_) + " bytes after STOP");
    // The tree is checked before the root is stored, so a failing value never becomes the
    // Document's root.
    KESTROVA_TRY(check_tree(stack_.back()));
    doc_.root_ = stack_.back();
    return std::move(doc_);
  }

  // Views doc_.input_; take and take_line return sub-views of it.
  Bytes data_;
  // As the last PROTO said; the interpreter's unpickler starts at 0.
  int protocol_ = 0;
  // Read by check_depth, and passed on to the Budget when the Decoder is built.
  Limits limits_;
  Budget budget_;
  std::size_t pos_ = 0;
  std::size_t op_offset_ = 0;
  std::vector<Value> stack_;
  // One stack height per open MARK, innermost last.
  std::vector<std::size_t> marks_;
  static constexpr std::uint64_t kMemoSlack = 1024;
  // The dense memo, indexed by slot; memo_written_ runs parallel to it.
  std::vector<Value> memo_;
  std::vector<std::uint8_t> memo_written_;
  // Slots too far past the vector for memo_dense; each one costs one map entry.
  std::unordered_map<std::uint64_t, Value> sparse_memo_;
  // The number of distinct slots written, whether they sit in the vector or the map.
  std::size_t memo_entries_ = 0;
  // One integer of 262,144 digits, or 3,700 of the interpreter's default limit of 4,300.
  static constexpr std::uint64_t kMaxDigitWork = std::uint64_t{1} << 36;
  // The running sum of squared digit counts over every integer text read by push_decimal.
  std::uint64_t digit_work_ = 0;
  Document doc_;
  // Must stay declared after doc_ and budget_, because the constructor hands it references to
  // both.
  Forms forms_;
};

common::Result<Document, MiscDataError> decode(Buffer data, const Limits& limits) {
  // The Decoder is a temporary; run moves the Document out of it.
  return Decoder(std::move(data), limits).run();
}

common::Result<Document, MiscDataError> decode(Bytes data, const Limits& limits) {
  // Copies the view into a Buffer, which the Decoder moves into the Document it returns.
  return decode(Buffer(data.begin(), data.end()), limits);
}

}  // namespace velloc::calibration::pickle
