/*
 * Reads a JSON body with the library's event-driven parser and fills the record's fields as the
 * events arrive, keeping its own stack of open containers to know what each next value must be. A
 * marking iterator records how far the parser has read, and the end of the last good token is
 * kept, so every fault carries a byte count into the body. Type and shape faults are raised inside
 * the event handlers, which return false to stop the parse. Syntax faults are placed afresh by
 * rescanning the text after the last good token.
 */
#include "web_api/models/json_body.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/debug_text.hpp"
#include "web_api/models/json_fault.hpp"

namespace kestrova_srv::web_api::models {

namespace {

using nlohmann::json;
using After = SyntaxContext::After;
using Container = SyntaxContext::Container;

// Hands the body to the JSON reader byte by byte and marks how far it has read,
// so that every event can be placed in the text.
class MarkingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The begin and end iterators share one mark; only increments write it, and equality compares
  // positions alone.
  MarkingIterator(const char* at, const char** mark) : at_(at), mark_(mark) {}

  reference operator*() const { return *at_; }
  // Storing the position after each step lets consumed() tell how many bytes the parser has taken
  // so far.
  MarkingIterator& operator++() {
    *mark_ = ++at_;
    return *this;
  }
  MarkingIterator operator++(int) {
    MarkingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const MarkingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** mark_;
};

// The shortest decimal text that reads back as `value`, never in exponent form,
// with ".0" when it would otherwise look like an integer.
std::string float_text(double value) {
  // Fixed notation with no precision gives the shortest digits that read back, e.g. 1e20 gives
  // "100000000000000000000", and the ".0" is then added.
  char buffer[512];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// One open container of the record being read: the record itself as an object or an array, or a
// list of texts inside it. path is the container's own JSON path, "" for the record.
struct Frame {
  enum class Kind { RecordObject, RecordArray, TextList };
  Kind kind;
  std::string path;
  std::size_t count = 0;             // values taken (arrays)
  std::string key;                   // the last key (objects)
  std::optional<std::size_t> field;  // the record field of that key
  std::size_t list_field = 0;        // the field a TextList fills
};

// What the next value has to be.
enum class Slot { Record, Text, TextList, Skip, Extra };

// The event handler that sax_parse calls; each handler returns false to stop at the first fault,
// which it leaves in fault_. values_ starts with one empty entry per field and is filled in place,
// and seen_ marks the fields whose keys were already read.
class BodyReader {
 public:
  BodyReader(std::string_view body, const BodyShape& shape)
      : body_(body), shape_(shape), values_(shape.fields.size()), seen_(shape.fields.size(), false) {}

  common::Result<std::vector<BodyValue>, BodyRefusal> read() {
    // A byte-order mark is not JSON, although the lexer would skip one.
    if (!body_.empty() && static_cast<unsigned char>(body_[0]) == 0xEF)
      return common::Err{malformed("", "expected value", 1).refusal(body_)};
    // The mark starts at the body's beginning, so consumed() is 0 until the parser takes a byte.
    mark_ = body_.data();
    MarkingIterator first(body_.data(), &mark_), last(body_.data() + body_.size(), &mark_);
    // Every way the parse can stop early leaves fault_ set, so fault_ alone decides the outcome
    // below.
    json::sax_parse(first, last, this);
    // The lexer takes a NUL byte for the end of the input; anything after the value is not JSON.
    if (!fault_ && skip_json_whitespace(body_, prev_end_) < body_.size())
      fault_ = malformed("", "trailing characters", skip_json_whitespace(body_, prev_end_) + 1);
    if (fault_) return common::Err{fault_->refusal(body_)};
    std::vector<BodyValue> out;
    out.reserve(values_.size());
    // Every entry is set by now: an object record closes only after all its keys were seen, an
    // array record only with one element per field, and a list value is created empty when its
    // array opens.
    for (auto& value : values_) out.push_back(std::move(*value));
    return out;
  }

  bool null() {
    // Each scalar event passes where the parser has read to as the end of its token, and a
    // description that is built only for a mismatch message.
    return scalar(consumed(), nullptr, [] { return std::string("null"); });
  }
  bool boolean(bool value) {
    return scalar(consumed(), nullptr, [value] { return fmt::format("boolean `{}`", value); });
  }
  // The reader gives only a negative integer here, or zero for "-0", which is a float.
  bool number_integer(json::number_integer_t value) {
    return number(
        [value] { return value == 0 ? std::string("floating point `-0.0`") : fmt::format("integer `{}`", value); });
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return number([value] { return fmt::format("integer `{}`", value); });
  }
  bool number_float(json::number_float_t value, const std::string&) {
    return number([value] { return "floating point `" + float_text(value) + "`"; });
  }
  bool string(std::string& value) {
    return scalar(consumed(), &value, [&value] { return "string " + common::debug_quote(value); });
  }
  bool binary(json::binary_t&) { return true; }  // not produced by the text reader
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key);
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error);

 private:
  static JsonFault malformed(std::string path, std::string_view message, std::size_t consumed) {
    return JsonFault{BodyRefusal::Kind::Malformed, std::move(path), std::string(message), consumed};
  }

  std::size_t consumed() const { return static_cast<std::size_t>(mark_ - body_.data()); }

  // Where the token of the current event begins.
  std::size_t token_start() const {
    std::size_t i = skip_json_whitespace(body_, prev_end_);
    // In {"a": 12}, with prev_end_ just after the key's closing quote, the colon and space are
    // passed over and the start is the index of "1".
    if (i < body_.size() && (body_[i] == ',' || body_[i] == ':')) i = skip_json_whitespace(body_, i + 1);
    return i;
  }

  std::size_t field_count() const { return shape_.fields.size(); }

  // The record field the next value fills (Text and TextList slots only).
  std::size_t slot_field() const {
    const Frame& frame = frames_.back();
    // For an array record the field is the element's index, since count is raised only after the
    // value is stored.
    return frame.kind == Frame::Kind::RecordObject ? *frame.field : frame.count;
  }

  Slot field_slot(std::size_t field) const {
    return shape_.fields[field].kind == BodyField::Kind::Text ? Slot::Text : Slot::TextList;
  }

  Slot slot() const {
    // Inside a skipped value nothing is checked or stored.
    if (!skipping_.empty()) return Slot::Skip;
    if (frames_.empty()) return Slot::Record;
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::RecordObject:
        // A key that is not a field has its value skipped, whatever it holds.
        return frame.field ? field_slot(*frame.field) : Slot::Skip;
      case Frame::Kind::RecordArray:
        // Once an array record has one element per field, any further element is Extra.
        return frame.count < field_count() ? field_slot(frame.count) : Slot::Extra;
      case Frame::Kind::TextList:
        return Slot::Text;
    }
    return Slot::Skip;
  }

  // The path of the next value, e.g. "tags" for a key of the record, "tags[2]" inside that list,
  // "[1]" for the second element of an array record.
  std::string slot_path() const {
    if (!skipping_.empty()) return skip_path_;
    if (frames_.empty()) return "";
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::RecordObject) return json_path_key(frame.path, frame.key);
    return json_path_index(frame.path, frame.count);
  }

  bool mismatch(const std::string& unexpected, std::string_view expected, std::size_t at) {
    fault_ = JsonFault{BodyRefusal::Kind::DoesNotFit, slot_path(),
                       fmt::format("invalid type: {}, expected {}", unexpected, expected), at};
    return false;
  }

  // A record read from an array takes one element per field and no more.
  bool extra_element() {
    // The fault counts through the first byte of the extra element and names the array's path, so
    // with two fields, ["a","b","c"] is refused at the quote that opens "c".
    fault_ = malformed(frames_.back().path, "trailing characters", std::min(token_start() + 1, body_.size()));
    return false;
  }

  std::string record_expected() const { return "struct " + std::string(shape_.record); }

  // A list's text is appended to the vector made when its array opened; any other text replaces
  // the field's value.
  void store(std::string&& text) {
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::TextList)
      std::get<std::vector<std::string>>(*values_[frame.list_field]).push_back(std::move(text));
    else
      values_[slot_field()] = std::move(text);
  }

  template <class Describe>
  bool scalar(std::size_t end, std::string* text, Describe describe) {
    switch (slot()) {
      case Slot::Skip:
        break;
      case Slot::Extra:
        return extra_element();
      case Slot::Text:
        // Only the string event passes text, so null, booleans and numbers all fail a text field
        // here.
        if (!text) return mismatch(describe(), "a string", end);
        store(std::move(*text));
        break;
      case Slot::TextList:
        return mismatch(describe(), "a sequence", end);
      case Slot::Record:
        return mismatch(describe(), record_expected(), end);
    }
    return finish_value(end);
  }

  template <class Describe>
  bool number(Describe describe) {
    // The token's end is taken from the text itself rather than from how far the parser has read.
    NumberToken token = scan_number(body_, token_start());
    // When scanning finds the token malformed, as with "01", it is refused as an invalid number at
    // its fault, unless the array record is already full, where the extra element is reported
    // instead.
    if (token.leading_zero_fault && slot() != Slot::Extra) {
      fault_ = malformed(slot_path(), "invalid number", token.end + 1);
      return false;
    }
    return scalar(token.end, nullptr, describe);
  }

  bool open(bool is_array) {
    // The parser has just taken the bracket, so it sits one byte before the mark, and mismatches
    // are placed there.
    const std::size_t bracket = consumed() - 1;
    const std::string unexpected = is_array ? "sequence" : "map";
    switch (slot()) {
      case Slot::Skip:
        // Only the outermost skipped container sets the path that faults inside it carry.
        if (skipping_.empty()) skip_path_ = slot_path();
        skipping_.push_back(is_array);
        break;
      case Slot::Extra:
        return extra_element();
      case Slot::Text:
        return mismatch(unexpected, "a string", bracket);
      case Slot::TextList: {
        if (!is_array) return mismatch(unexpected, "a sequence", bracket);
        std::size_t field = slot_field();
        // The list value exists from its opening bracket on, so an empty array still yields an
        // empty vector.
        values_[field] = std::vector<std::string>();
        frames_.push_back(Frame{Frame::Kind::TextList, slot_path(), 0, {}, std::nullopt, field});
        break;
      }
      case Slot::Record:
        // The record's own frame has the empty path, so its fields' paths are bare keys or "[i]".
        frames_.push_back(
            Frame{is_array ? Frame::Kind::RecordArray : Frame::Kind::RecordObject, "", 0, {}, std::nullopt, 0});
        break;
    }
    // Set after the frame change, so a syntax fault right after the bracket is looked for as a key
    // or a first element.
    after_ = is_array ? After::OpenArray : After::OpenObject;
    prev_end_ = consumed();
    return true;
  }

  bool close() {
    const std::size_t end = consumed();
    // Inside a skipped value a close only pops the skip stack; finish_value still moves prev_end_
    // past the bracket.
    if (!skipping_.empty()) {
      skipping_.pop_back();
      return finish_value(end);
    }
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::RecordObject) {
      // Only the record itself is an object frame, so seen_ covers the whole body; the first
      // unseen field in field order is reported.
      for (std::size_t i = 0; i < field_count(); ++i) {
        if (seen_[i]) continue;
        fault_ = JsonFault{BodyRefusal::Kind::DoesNotFit, frame.path,
                           fmt::format("missing field `{}`", shape_.fields[i].key), end};
        return false;
      }
    }
    // With three fields, ["a"] closes with count 1 and gives "invalid length 1, expected struct R
    // with 3 elements".
    if (frame.kind == Frame::Kind::RecordArray && frame.count < field_count()) {
      fault_ = JsonFault{BodyRefusal::Kind::DoesNotFit, frame.path,
                         fmt::format("invalid length {}, expected {} with {} element{}", frame.count, record_expected(),
                                     field_count(), field_count() == 1 ? "" : "s"),
                         end};
      return false;
    }
    // Popping before finish_value makes the closed container count as one element of an enclosing
    // array.
    frames_.pop_back();
    return finish_value(end);
  }

  bool finish_value(std::size_t end) {
    prev_end_ = end;
    after_ = After::Value;
    // Array frames count their values here; objects track keys instead, and nothing is counted
    // while skipping.
    if (skipping_.empty() && !frames_.empty() && frames_.back().kind != Frame::Kind::RecordObject)
      ++frames_.back().count;
    return true;
  }

  // Describes where the parser stood for locate_syntax_fault: what the last event was, the
  // enclosing container, and the paths a fault there would carry.
  SyntaxContext context() const {
    SyntaxContext context;
    context.after = after_;
    if (!skipping_.empty()) {
      // In a skipped value, both paths are the path where skipping began.
      context.container = skipping_.back() ? Container::Array : Container::Object;
      context.container_path = skip_path_;
      context.value_path = skip_path_;
      return context;
    }
    if (frames_.empty()) return context;
    const Frame& frame = frames_.back();
    context.container = frame.kind == Frame::Kind::RecordObject ? Container::Object : Container::Array;
    context.container_path = frame.path;
    context.value_path = slot_path();
    // array_full lets a further element be reported as trailing characters, as extra_element does.
    context.array_full = frame.kind == Frame::Kind::RecordArray && frame.count >= field_count();
    return context;
  }

  std::string_view body_;
  // The shape is held by reference, so it must outlive the reader.
  const BodyShape& shape_;
  const char* mark_ = nullptr;
  std::size_t prev_end_ = 0;  // the end of the last token that made an event
  After after_ = After::Nothing;
  std::vector<Frame> frames_;
  std::vector<bool> skipping_;  // the containers of a skipped value, true for arrays
  // The path of the outermost skipped value, set when skipping begins.
  std::string skip_path_;
  std::vector<std::optional<BodyValue>> values_;
  std::vector<bool> seen_;
  std::optional<JsonFault> fault_;
};

bool BodyReader::key(std::string& key) {
  const std::size_t end = consumed();
  after_ = After::Key;
  prev_end_ = end;
  if (!skipping_.empty()) return true;
  Frame& frame = frames_.back();
  frame.key = key;
  frame.field.reset();
  for (std::size_t i = 0; i < field_count(); ++i) {
    // An unknown key leaves field empty, so its value is skipped; frame.key is still kept so that
    // paths name it.
    if (shape_.fields[i].key == key) frame.field = i;
  }
  if (!frame.field) return true;
  // A key repeated in the body is refused as soon as it is read, before its value.
  if (seen_[*frame.field]) {
    fault_ = JsonFault{BodyRefusal::Kind::DoesNotFit, frame.path, fmt::format("duplicate field `{}`", key),
                       skip_json_whitespace(body_, end)};
    return false;
  }
  seen_[*frame.field] = true;
  return true;
}

bool BodyReader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
  // The text after the last good token is rescanned with the reader's context, to name the fault
  // and place it.
  fault_ = locate_syntax_fault(body_, prev_end_, context());
  if (fault_) return false;
  // Not expected: the text after the last good token was well-formed after all.
  std::string_view what = error.what();
  // Only the part after the last ": " of the library's message is kept, and its position is capped
  // at the body's length.
  std::size_t tail = what.rfind(": ");
  fault_ =
      malformed("", tail == std::string_view::npos ? what : what.substr(tail + 2), std::min(position, body_.size()));
  return false;
}

}  // namespace

// Each body gets a fresh reader, since a reader's state serves one parse.
common::Result<std::vector<BodyValue>, BodyRefusal> read_json_body(std::string_view body, const BodyShape& shape) {
  return BodyReader(body, shape).read();
}

}  // namespace kestrova_srv::web_api::models
