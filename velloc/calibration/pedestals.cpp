/*
 * Turns a stored pedestal item into a table of per-channel windows of floats and subtracts those
 * windows from event samples. `Pedestals::from_bytes` chains `gzip::decompress`, `pickle::decode`,
 * `find_table` and `to_table`, returning the first error it meets. The table is indexed by
 * channel, then by window label, then by sample position. `correct_lists` goes over the channel
 * count in `params`; for each block of `params.samples()` samples it subtracts the window that
 * block's label selects.
 */
#include "velloc/calibration/pedestals.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "velloc/calibration/gzip.hpp"
#include "velloc/calibration/pickle.hpp"

namespace velloc::calibration {
namespace {

using pickle::Document;
using pickle::Kind;
using pickle::Value;

common::Err<MiscDataError> bad_form(std::string what) {
  return common::Err{MiscDataError::serialization("pedestals: " + what)};
}

// A list and a tuple are treated alike everywhere a sequence is expected.
bool is_sequence(const Value& v) { return v.kind == Kind::List || v.kind == Kind::Tuple; }

// Later entries of a dict replace earlier ones with the same key.
const Value* find_data_key(const Document& doc, const Value& dict) {
  // Items come as a flat key, value, key, value run; a trailing odd item is ignored, and keys that
  // are not strings are skipped.
  auto items = doc.items(dict);
  const Value* found = nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].is_string() && doc.string(items[i]) == "data") found = &items[i + 1];
  return found;
}

common::Result<Value, MiscDataError> find_table(const Document& doc) {
  const Value& root = doc.root();
  // A None root is reported as `InvalidMiscData` rather than as a malformed table.
  if (root.kind == Kind::None) return common::Err{MiscDataError(MiscDataError::Kind::InvalidMiscData)};
  if (root.kind == Kind::Dict) {
    const Value* table = find_data_key(doc, root);
    if (table == nullptr) return bad_form("the mapping has no \"data\" key");
    return *table;
  }
  if (!is_sequence(root)) return bad_form("expected None, a mapping or a list");
  if (doc.items(root).empty()) return bad_form("the list holding the table is empty");
  // A list root holds the table as its first element; any further elements are ignored.
  return doc.items(root).front();
}

common::Result<float, MiscDataError> to_float(const Value& v) {
  switch (v.kind) {
    case Kind::Int:
      // Int reads `integer`; Float and BigInt both read `real`. The conversion to float may round
      // large or precise values.
      return static_cast<float>(v.integer);
    case Kind::Float:
    case Kind::BigInt:
      return static_cast<float>(v.real);
    default:
      return bad_form("a pedestal value is not a number");
  }
}

common::Result<std::vector<float>, MiscDataError> to_window(const Document& doc, const Value& v) {
  if (!is_sequence(v)) return bad_form("a window is not a list of values");
  auto items = doc.items(v);
  std::vector<float> window;
  window.reserve(items.size());
  for (const auto& item : items) {
    auto f = to_float(item);
    if (!f) return common::Err{std::move(f).error()};
    window.push_back(*f);
  }
  return window;
}

// Lists reached through the memo more than once are copied once per reference,
// so the count covers every copy: a few bytes that name one window a billion
// times are refused before the table is built.
class TableBudget {
 public:
  bool take(std::size_t n) {
    // Refusing before subtracting keeps `left_` from wrapping below zero.
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  static common::Err<MiscDataError> exceeded() {
    return bad_form("the table holds more than " + std::to_string(pickle::kMaxElements) + " numbers and lists");
  }

 private:
  std::size_t left_ = pickle::kMaxElements;
};

common::Result<PedestalTable, MiscDataError> to_table(const Document& doc, const Value& table) {
  if (!is_sequence(table)) return bad_form("the table is not a list of channels");
  TableBudget budget;
  // The budget is charged for channels, for the windows of each channel and for the numbers of
  // each window, each before anything is built. A window that is not a sequence is not charged,
  // because `to_window` refuses it.
  if (!budget.take(doc.items(table).size())) return TableBudget::exceeded();
  PedestalTable result;
  result.reserve(doc.items(table).size());
  for (const auto& channel : doc.items(table)) {
    if (!is_sequence(channel)) return bad_form("a channel is not a list of windows");
    if (!budget.take(doc.items(channel).size())) return TableBudget::exceeded();
    auto& windows = result.emplace_back();
    windows.reserve(doc.items(channel).size());
    for (const auto& window : doc.items(channel)) {
      if (is_sequence(window) && !budget.take(doc.items(window).size())) return TableBudget::exceeded();
      auto values = to_window(doc, window);
      if (!values) return common::Err{std::move(values).error()};
      windows.push_back(std::move(*values));
    }
  }
  return result;
}

common::Err<CalibrationError> bad_shape() { return common::Err{CalibrationError::InvalidDataShape}; }

// Sample i of a channel lies in block i / S, whose label selects the table's
// window, at position i % S. Works block by block: one window lookup per block.
common::Status<CalibrationError> correct_channel(std::span<float> samples, std::span<const std::uint16_t> labels,
                                                 const std::vector<std::vector<float>>* windows,
                                                 std::uint64_t block_size) {
  // An empty channel needs neither windows nor a block size.
  if (samples.empty()) return {};
  if (block_size == 0 || windows == nullptr) return bad_shape();
  std::size_t block = 0;
  // Each block covers `block_size` samples, with the last block possibly shorter: 10 samples with
  // a block size of 4 form blocks of 4, 4 and 2 and need at least 3 labels.
  for (std::size_t start = 0; start < samples.size(); ++block) {
    if (block >= labels.size() || labels[block] >= windows->size()) return bad_shape();
    const std::vector<float>& pedestal = (*windows)[labels[block]];
    // The minimum is taken in 64 bits before narrowing, so a block size above `size_t` cannot
    // wrap.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, samples.size() - start));
    const std::size_t available = std::min(wanted, pedestal.size());
    float* out = samples.data() + start;
    const float* in = pedestal.data();
    for (std::size_t k = 0; k < available; ++k) out[k] -= in[k];
    // A window shorter than its block still has its available values subtracted before the shape
    // error is returned.
    if (available < wanted) return bad_shape();
    start += wanted;
  }
  return {};
}

}  // namespace

common::Result<Pedestals, MiscDataError> Pedestals::from_bytes(Bytes bytes) {
  auto content = gzip::decompress(bytes);
  if (!content) return common::Err{std::move(content).error()};
  auto doc = pickle::decode(std::move(*content));
  if (!doc) return common::Err{std::move(doc).error()};
  auto table = find_table(*doc);
  if (!table) return common::Err{std::move(table).error()};
  auto data = to_table(*doc, *table);
  if (!data) return common::Err{std::move(data).error()};
  return Pedestals{std::move(*data)};
}

common::Status<CalibrationError> Pedestals::correct_lists(ChannelSamples& samples, const ChannelLabels& labels,
                                                          const Params& params) const {
  // The channel count comes from `params`. Labels must cover every channel, but a channel with no
  // labels is skipped even when its samples are missing. A channel beyond the table gets null
  // windows, which fails unless its samples are empty.
  for (std::uint64_t c = 0; c < params.channels(); ++c) {
    if (c >= labels.size()) return bad_shape();
    if (labels[c].empty()) continue;
    if (c >= samples.size()) return bad_shape();
    const auto* windows = c < data.size() ? &data[c] : nullptr;
    KESTROVA_TRY(correct_channel(samples[c], labels[c], windows, params.samples()));
  }
  return {};
}

}  // namespace velloc::calibration
