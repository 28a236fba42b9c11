// Every layout, fed any bytes under any metadata, must answer with an event or a
// ParsingError: no crash, no exception, no runaway allocation. The inputs are
// random bytes, well-formed events cut short or damaged, and metadata with extreme
// counts and odd settings. Deterministic by default; KESTROVA_FUZZ_ITERATIONS or
// KESTROVA_FUZZ_SECONDS run it longer, KESTROVA_FUZZ_SEED varies the inputs and
// KESTROVA_FUZZ_TRACE=1 prints each input before it is parsed (to find a crash).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

// A parse must not size its buffers from the metadata alone, even for buffers
// it frees before returning: the largest allocation of each is watched.
#include "testsupport/allocation_watch.hpp"
#include "velloc/parsing/model_table.hpp"
#include "velloc/parsing/tests/sample_events.hpp"

namespace velloc::parsing {
namespace robustness_test {

using sample_events::ByteVec;
using sample_events::Geometry;
using sample_events::Sample;

// mt19937_64 is deterministic, so the same seed always replays the same inputs.
constexpr std::uint64_t kDefaultSeed = 0x5EED'2024'0613ULL;
// Used only when KESTROVA_FUZZ_SECONDS is zero or unset.
constexpr std::uint64_t kDefaultIterations = 140000;

// An unset or empty variable gives the fallback. Base 0 lets strtoull read decimal, 0x hexadecimal
// or leading-zero octal. Text that is not a number gives 0, so a seed of "abc" becomes seed 0.
std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// ---- Inputs ---------------------------------------------------------------------

const std::vector<std::string> kModels(kModelTexts.begin(), kModelTexts.end());

// Every settings key any layout reads.
const std::vector<std::string> kKeys = {
    "databitmask",    "datamask",          "data_mask",       "chanmask",         "chan_shift",       "windmask",
    "abs_wind_mask",  "n_last_bits",       "n_event_headers", "n_window_headers", "n_window_footers", "n_footers",
    "n_footer_words", "n_channel_headers", "n_chip_headers",  "n_chip_footers",   "n_event_footers",  "num_chips",
    "chip_stop_word", "timing_mask",       "timing_shift",    "package_len",      "stop_word"};

// Values of every kind: edges of 16 and 64 bits, shifts, and non-integers.
const std::vector<std::string> kValues = {"0",
                                          "1",
                                          "2",
                                          "3",
                                          "4",
                                          "7",
                                          "8",
                                          "15",
                                          "16",
                                          "17",
                                          "31",
                                          "32",
                                          "33",
                                          "64",
                                          "255",
                                          "256",
                                          "4095",
                                          "65535",
                                          "65536",
                                          "70000",
                                          "4294967295",
                                          "4294967296",
                                          "9223372036854775807",
                                          "18446744073709551615",
                                          "0xFFFF",
                                          "0x0C00",
                                          "-1",
                                          "-65536",
                                          "2.5",
                                          "'12'",
                                          "fa5a",
                                          "1fa5a",
                                          "'FA5A'",
                                          "zz",
                                          "''",
                                          "true",
                                          "~",
                                          "[1, 2]",
                                          "{a: 1}"};

// Zero, powers of two with their neighbours, and the 32- and 64-bit edges. Products of such counts
// wrap in 64 bits: for example, 2^32 * 2^32 is 0.
const std::vector<std::uint64_t> kCounts = {0,          1,          2,          3,          4,
                                            7,          8,          9,          16,         32,
                                            63,         64,         65,         96,         97,
                                            255,        256,        4095,       4096,       65535,
                                            65536,      65537,      1ULL << 31, 1ULL << 32, (1ULL << 32) + 1,
                                            1ULL << 62, 1ULL << 63, ~0ULL};

// Any text not matched above falls through to skellan; the only callers pass names from kModels.
Sample well_formed(const std::string& model, const Geometry& g) {
  if (model == "quenmarv3") return sample_events::quenmarv3(g);
  if (model == "marlquin_plessor" || model == "marlquin_tilsar") return sample_events::marlquin(g, model);
  if (model == "plessorv2" || model == "tilsarv3") return sample_events::tilsarv3(g, model);
  if (model == "tilsarv3s") return sample_events::tilsarv3s(g);
  if (model == "vembrelv1_evalr2") return sample_events::vembrelv1(g);
  if (model == "gostrel") return sample_events::gostrel(g);
  if (model == "dorvel") return sample_events::dorvel(g);
  return sample_events::skellan(g);
}

struct Input {
  std::string model;
  ByteVec bytes;
  std::uint64_t channels = 0, windows = 0, samples = 0;
  std::string others = "{}";
  std::string origin;

  // Only the first 1024 bytes are shown, followed by "...", so traces of random inputs of up to
  // 4095 bytes stay short.
  std::string describe() const {
    std::string hex;
    for (std::size_t i = 0; i < bytes.size() && i < 1024; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", bytes[i]);
      hex += b;
    }
    if (bytes.size() > 1024) hex += "...";
    return "model=" + model + " channels=" + std::to_string(channels) + " windows=" + std::to_string(windows) +
           " samples=" + std::to_string(samples) + " others=" + others + " origin=" + origin +
           " size=" + std::to_string(bytes.size()) + " bytes=" + hex;
  }
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Each input starts from a well-formed sample of a random model with 4 or 8 channels. The other
  // two geometry values are drawn from 1-4 and 1-16. That sample supplies the metadata, even when
  // the bytes are replaced entirely.
  Input next() {
    Input in;
    in.model = pick(kModels);
    Sample base = well_formed(in.model, Geometry{below(2) ? 4u : 8u, 1 + below(4), 1 + below(16)});
    in.channels = base.channels;
    in.windows = base.windows;
    in.samples = base.samples;
    in.others = base.others;
    // Draws 4 and 5 both fall to the default, so a third of inputs keep their well-formed bytes.
    switch (below(6)) {
      case 0:
        // One random input in four is up to 4095 bytes and the rest are under 64 bytes. Most
        // therefore hit the length checks, while some are long enough to reach further into a
        // layout.
        in.bytes = random_bytes(below(4) == 0 ? below(4096) : below(64));
        in.origin = "random";
        break;
      case 1:
        // The cut length runs from 0 to the full size inclusive, so both empty and uncut events
        // occur.
        in.bytes.assign(base.bytes.begin(), base.bytes.begin() + below(base.bytes.size() + 1));
        in.origin = "truncated";
        break;
      case 2:
        in.bytes = base.bytes;
        for (std::size_t k = 1 + below(8); k > 0; --k) mutate(in.bytes);
        in.origin = "mutated";
        break;
      case 3:
        in.bytes = base.bytes;
        // Zero to seven bytes are appended, so some "extended" inputs equal the sample.
        for (std::size_t k = below(8); k > 0; --k) in.bytes.push_back(byte());
        in.origin = "extended";
        break;
      default:
        in.bytes = base.bytes;
        in.origin = "well-formed";
        break;
    }
    // Damaged bytes keep the sample's metadata half the time, which tests faults in the bytes
    // apart from odd settings. Well-formed bytes always go through odd_params, which may still
    // change nothing.
    if (in.origin != "well-formed" && below(2) == 0) return in;
    odd_params(in);
    return in;
  }

 private:
  // n of 0 returns 0 instead of building a distribution over an empty range.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // Keeps the low 8 bits of a 64-bit draw.
  std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

  ByteVec random_bytes(std::size_t n) {
    ByteVec out(n);
    for (auto& b : out) b = byte();
    return out;
  }

  // A random byte, or a word that layouts treat specially (separators, stop
  // words, all-ones masks).
  void mutate(ByteVec& bytes) {
    const std::size_t at = below(bytes.size());
    // When the chosen position is the last byte, a word would not fit, so only one byte is
    // changed.
    if (below(2) == 0 || at + 1 >= bytes.size()) {
      bytes[at] = byte();
      return;
    }
    static const std::uint16_t kWords[] = {0x0000, 0xFFFF, 0xFA5A, 0x5AFA, 0xFF00, 0x00FF, 0x0E00, 0x1C00};
    const std::uint16_t word = kWords[below(std::size(kWords))];
    // The word is written high byte first.
    bytes[at] = static_cast<std::uint8_t>(word >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(word & 0xFF);
  }

  // A quarter of the counts are raw 64-bit draws, and the rest come from kCounts.
  std::uint64_t count() { return below(4) == 0 ? rng_() : pick(kCounts); }

  // Replaces some counts and settings with extreme or ill-typed values.
  void odd_params(Input& in) {
    if (below(3) == 0) in.channels = count();
    if (below(3) == 0) in.windows = count();
    if (below(3) == 0) in.samples = count();
    if (below(2) == 0) {
      // The settings text loses its closing brace so "key: value" pairs can be appended. A key
      // already present is skipped, so each key appears at most once in the map.
      std::string others = in.others.substr(0, in.others.size() - 1);
      for (std::size_t k = 1 + below(4); k > 0; --k) {
        const std::string& key = pick(kKeys);
        if (others.find(" " + key + ":") != std::string::npos || others.find("{" + key + ":") != std::string::npos)
          continue;
        // More than one character means something already follows the opening brace.
        if (others.size() > 1) others += ", ";
        others += key + ": " + pick(kValues);
      }
      in.others = others + "}";
    }
    // One input in fifty gets a model text that no table entry matches.
    if (below(50) == 0) in.model = pick(std::vector<std::string>{"Tilsarv3", "dorvel ", "vembrelv2_eval", ""});
  }

  std::mt19937_64 rng_;
};

// ---- Checks ---------------------------------------------------------------------

template <class T>
std::size_t footprint(const std::vector<std::vector<T>>& lists) {
  // Capacity is counted rather than size, so reserved but unused room also counts against the
  // budget.
  std::size_t total = lists.capacity() * sizeof(std::vector<T>);
  for (const auto& list : lists) total += list.capacity() * sizeof(T);
  return total;
}

// What a parsed event holds, or why it is unsound.
struct Verdict {
  std::size_t bytes_held = 0;
  std::string fault;
};

template <class E>
Verdict inspect(const E& event) {
  Verdict v;
  // The number of data lists is taken as the channel count; labels, times and any timing lists
  // must match it.
  const std::size_t channels = event.data().size();
  if (event.window_labels().size() != channels || event.time().size() != channels)
    v.fault = "channel lists of different lengths";
  v.bytes_held = footprint(event.data()) + footprint(event.window_labels()) + footprint(event.time());
  // A null pointer means the layout keeps no per-channel timing, and then no timing lists are
  // checked.
  if (const auto* timing = event.channel_timing()) {
    v.bytes_held += footprint(*timing);
    if (timing->size() != channels) v.fault = "timing lists of a different length";
  }
  return v;
}

// The budget of one parsed event: a small multiple of its bytes, plus room for
// the empty lists of a few thousand channels.
std::size_t budget(std::size_t input_size) { return 32 * input_size + (1u << 20); }

struct Outcome {
  bool parsed = false;
  ParsingError error = ParsingError::Other;
  std::string fault;
};

Outcome run(const Input& in) {
  const Params params(in.model, in.channels, in.windows, in.samples, YAML::Load(in.others));
  Outcome out;
  std::size_t largest = 0;
  try {
    auto result = with_event_type(
        in.model, [&]<class E, auto Parse>()->common::Result<Verdict, ParsingError> {
          // The watch is reset just before Parse and read just after it, so the peak covers the
          // parse alone and not inspect or the code around it.
          testsupport::allocations::largest = 0;
          auto event = Parse(Bytes(in.bytes), params);
          largest = testsupport::allocations::largest;
          if (!event.ok()) return common::Err{event.error()};
          return inspect(*event);
        });
    // Checked before the result, so a parse that allocated too much counts as a fault even when it
    // then returned an error.
    if (largest > budget(in.bytes.size())) {
      out.fault = "allocated " + std::to_string(largest) + " bytes at once";
      return out;
    }
    if (!result.ok()) {
      out.error = result.error();
      return out;
    }
    out.parsed = true;
    out.fault = result->fault;
    // A mismatch of list lengths found by inspect is reported in place of the size of what the
    // event holds.
    if (out.fault.empty() && result->bytes_held > budget(in.bytes.size()))
      out.fault = "holds " + std::to_string(result->bytes_held) + " bytes";
  } catch (const std::exception& e) {
    out.fault = std::string("threw ") + e.what();
  } catch (...) {
    out.fault = "threw";
  }
  return out;
}

TEST(AllLayouts, WellFormedEventsParse) {
  // Three geometries, from the smallest event up to 8 of the second count and 64 of the third.
  for (const Geometry& g : {Geometry{4, 1, 1}, Geometry{8, 3, 5}, Geometry{8, 8, 64}}) {
    for (const std::string& model : kModels) {
      const Sample s = well_formed(model, g);
      Input in{model, s.bytes, s.channels, s.windows, s.samples, s.others, "well-formed"};
      const Params params = s.params();
      const auto result = with_event_type(
          model, [&]<class E, auto Parse>()->common::Result<std::string, ParsingError> {
            auto event = Parse(Bytes(s.bytes), params);
            if (!event.ok()) return common::Err{event.error()};
            // Channel 1, last window, last sample: each value tells its place apart.
            const auto& data = event->data();
            // The position of the last sample of the last window in a channel's flat list; for 3
            // windows of 5 samples it is 14.
            const std::size_t last = g.windows * g.samples - 1;
            // dorvel and skellan keep 10 bits of a sample, so the expected value is masked the
            // same way before the comparison.
            const std::uint16_t mask = model == "dorvel" || model == "skellan" ? 0x03FF : 0xFFFF;
            const float want = static_cast<float>(sample_events::sample_value(1, g.windows - 1, g.samples - 1) & mask);
            // Checked first so the loop below never indexes past the event's channels.
            if (data.size() < g.channels) return std::string("too few channels");
            for (std::size_t c = 0; c < g.channels; ++c)
              if (data[c].size() != g.windows * g.samples || event->time()[c].size() != data[c].size())
                return "channel " + std::to_string(c) + " holds " + std::to_string(data[c].size());
            if (data[1][last] != want) return "sample " + std::to_string(data[1][last]);
            return std::string();
          });
      ASSERT_TRUE(result.ok()) << display(result.error()) << " " << in.describe();
      EXPECT_EQ(*result, "") << in.describe();
    }
  }
}

TEST(AllLayouts, AnyInputGivesAnEventOrAnError) {
  const std::uint64_t seed = env_u64("KESTROVA_FUZZ_SEED", kDefaultSeed);
  const std::uint64_t seconds = env_u64("KESTROVA_FUZZ_SECONDS", 0);
  const std::uint64_t iterations = env_u64("KESTROVA_FUZZ_ITERATIONS", kDefaultIterations);
  const bool trace = env_u64("KESTROVA_FUZZ_TRACE", 0) != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  Generator gen(seed);
  std::map<std::string, int> faults_per_model;
  std::map<std::string, std::array<int, 2>> tally;  // parsed, refused
  std::uint64_t i = 0;
  for (;; ++i) {
    // A positive KESTROVA_FUZZ_SECONDS replaces the iteration count entirely.
    if (seconds > 0 ? std::chrono::steady_clock::now() >= deadline : i >= iterations) break;
    const Input in = gen.next();
    // Printed before the parse, so after a crash the last line on stderr names the input that
    // caused it.
    if (trace) std::fprintf(stderr, "#%llu %s\n", static_cast<unsigned long long>(i), in.describe().c_str());
    const Outcome out = run(in);
    // Slot 0 counts parsed inputs and slot 1 refused ones; inputs with faults are counted here
    // too.
    ++tally[in.model][out.parsed ? 0 : 1];
    if (out.fault.empty()) continue;
    // A few reports per layout are enough to find each fault.
    if (++faults_per_model[in.model] <= 3) ADD_FAILURE() << "#" << i << " " << out.fault << ": " << in.describe();
  }
  // std::map keeps models in alphabetical order; each entry reads as parsed/total.
  std::string summary;
  for (const auto& [model, counts] : tally)
    summary += model + " " + std::to_string(counts[0]) + "/" + std::to_string(counts[0] + counts[1]) + " parsed; ";
  // i is the number of inputs run, since the loop breaks before running the next one.
  std::printf("%llu inputs, seed %llu: %s\n", static_cast<unsigned long long>(i), static_cast<unsigned long long>(seed),
              summary.c_str());
}

}  // namespace robustness_test
}  // namespace velloc::parsing
