// Builders of well-formed events for every board model, with the metadata they
// parse under. Shared by the layout tests, the robustness test and the parse
// benchmark. Sample values are a fixed function of (channel, window, sample), so
// a test can tell every sample apart.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::parsing::sample_events {

using ByteVec = std::vector<std::uint8_t>;

inline void put_le(ByteVec& out, std::uint16_t word) {
  out.push_back(static_cast<std::uint8_t>(word & 0xFF));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
}
inline void put_be(ByteVec& out, std::uint16_t word) {
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

// A 12-bit value that differs for neighbouring channels, windows and samples.
inline std::uint16_t sample_value(std::size_t channel, std::size_t window, std::size_t sample) {
  return static_cast<std::uint16_t>((channel * 517 + window * 61 + sample * 7 + 1) & 0x0FFF);
}

// One little-endian channel block: header word, `windows` x `samples` samples
// stored complemented (as the board sends them), one footer word.
inline void put_le_block(ByteVec& out, std::uint16_t header, std::size_t channel, std::size_t windows,
                         std::size_t samples) {
  put_le(out, header);
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t s = 0; s < samples; ++s)
      put_le(out, static_cast<std::uint16_t>(~(sample_value(channel, w, s) & 0x03FF)));
  put_le(out, 0xBEEF);
}

// A little-endian block whose `count` sample words all equal `word`.
inline void put_le_uniform_block(ByteVec& out, std::uint16_t header, std::size_t count, std::uint16_t word) {
  put_le(out, header);
  for (std::size_t k = 0; k < count; ++k) put_le(out, word);
  put_le(out, 0x2222);
}

struct Geometry {
  std::size_t channels = 8;
  std::size_t windows = 8;
  std::size_t samples = 64;
};

inline Params make_params(std::string model, std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                          const std::string& others = "{}") {
  return Params(std::move(model), channels, windows, samples, YAML::Load(others));
}

// An event and the metadata it parses under. `windows` is that of the metadata,
// which two layouts need above the number of windows in the event.
struct Sample {
  std::string model;
  ByteVec bytes;
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::string others = "{}";

  Params params() const { return params_with_windows(windows); }
  Params params_with_windows(std::uint64_t w) const { return make_params(model, channels, w, samples, others); }
};

inline Sample make_sample(std::string model, const Geometry& g, std::string others = "{}") {
  Sample s;
  s.model = std::move(model);
  s.channels = g.channels;
  s.windows = g.windows;
  s.samples = g.samples;
  s.others = std::move(others);
  return s;
}

// Header byte, one block per channel (first window 0), two footer bytes.
inline Sample dorvel(const Geometry& g) {
  Sample s = make_sample("dorvel", g);
  s.bytes.push_back(0xA5);
  for (std::size_t c = 0; c < g.channels; ++c)
    put_le_block(s.bytes, static_cast<std::uint16_t>(c << 8), c, g.windows, g.samples);
  s.bytes.insert(s.bytes.end(), {0xEE, 0xEE});
  return s;
}

// One chip pack (chip 0) holding every channel, then the event footer.
inline Sample skellan(const Geometry& g) {
  Sample s = make_sample("skellan", g, "{num_chips: 1}");
  s.bytes.push_back(0xC0);
  for (std::size_t c = 0; c < g.channels; ++c)
    put_le_block(s.bytes, static_cast<std::uint16_t>(c << 8), c, g.windows, g.samples);
  s.bytes.insert(s.bytes.end(), {0xDD, 0xDD, 0xDD, 0xEE, 0xEE});
  return s;
}

// Big-endian events of three header words, then per window one block per
// channel (a header word with the channel and the label at the given bit
// positions, then the samples shifted left by `sample_shift`), optionally one
// closing word per window, and one trailing word.
struct WindowedLayout {
  unsigned channel_shift;
  unsigned label_shift;
  unsigned sample_shift;
  bool closing_word;
};

inline void put_windowed_be(ByteVec& out, const Geometry& g, const WindowedLayout& l) {
  for (std::uint16_t word : {0x0102, 0x0300, 0x0000}) put_be(out, word);
  for (std::size_t w = 0; w < g.windows; ++w) {
    for (std::size_t c = 0; c < g.channels; ++c) {
      put_be(out, static_cast<std::uint16_t>((c << l.channel_shift) | (w << l.label_shift)));
      for (std::size_t k = 0; k < g.samples; ++k)
        put_be(out, static_cast<std::uint16_t>(sample_value(c, w, k) << l.sample_shift));
    }
    if (l.closing_word) put_be(out, 0x7777);
  }
  put_be(out, 0xF00D);
}

// Up to 8 channels (channel bits 9-11), blocks cycling through the channels.
inline Sample tilsarv3(const Geometry& g, std::string model = "tilsarv3") {
  Sample s = make_sample(std::move(model), g, "{chanmask: 3584}");
  put_windowed_be(s.bytes, g, {9, 1, 1, false});
  return s;
}

// Up to 8 channels (channel bits 10-12); the metadata allows one window more
// than the event holds, as the length table requires.
inline Sample quenmarv3(const Geometry& g) {
  Sample s = make_sample("quenmarv3", g, "{chanmask: 7168}");
  s.windows = g.windows + 1;
  put_windowed_be(s.bytes, g, {10, 1, 1, true});
  return s;
}

// Up to 8 channels (channel bits 8-10); one window more allowed than held.
inline Sample tilsarv3s(const Geometry& g) {
  Sample s = make_sample("tilsarv3s", g, "{chanmask: 2047}");
  s.windows = g.windows + 1;
  put_windowed_be(s.bytes, g, {8, 0, 0, false});
  return s;
}

// Two chips of channels / 2 channels (at most 4 each), separated by 0xFFFF.
inline Sample marlquin(const Geometry& g, std::string model = "marlquin_plessor") {
  Sample s = make_sample(std::move(model), g);
  const std::size_t per_chip = g.channels / 2;
  for (std::size_t chip = 0; chip < 2; ++chip) {
    if (chip > 0) put_be(s.bytes, 0xFFFF);
    for (std::uint16_t word : {static_cast<std::uint16_t>(chip << 12), std::uint16_t{0x0001}, std::uint16_t{0x0002}})
      put_be(s.bytes, word);
    for (std::size_t w = 0; w < g.windows; ++w)
      for (std::size_t c = 0; c < per_chip; ++c) {
        put_be(s.bytes, static_cast<std::uint16_t>((c << 8) | w));
        for (std::size_t k = 0; k < g.samples; ++k) put_be(s.bytes, sample_value(chip * per_chip + c, w, k));
      }
  }
  put_be(s.bytes, 0x0000);
  return s;
}

// One package per channel and window, ended by the default stop word.
inline Sample vembrelv1(const Geometry& g) {
  Sample s = make_sample("vembrelv1_evalr2", g, "{package_len: " + std::to_string(g.samples + 5) + "}");
  for (std::size_t w = 0; w < g.windows; ++w)
    for (std::size_t c = 0; c < g.channels; ++c) {
      for (std::uint16_t word : {static_cast<std::uint16_t>(c), std::uint16_t{0x0123}, std::uint16_t{0x0456},
                                 static_cast<std::uint16_t>(w & 0x3F)})
        put_be(s.bytes, word);
      for (std::size_t k = 0; k < g.samples; ++k) put_be(s.bytes, sample_value(c, w, k));
      put_be(s.bytes, 0xFA5A);
    }
  return s;
}

// Chip blocks of four windows each (channels a multiple of 4), 4-byte trailer.
inline Sample gostrel(const Geometry& g) {
  Sample s = make_sample("gostrel", g);
  for (std::size_t w = 0; w < g.windows; ++w)
    for (std::size_t chip = 0; chip < g.channels / 4; ++chip) {
      put_be(s.bytes, static_cast<std::uint16_t>(chip));
      for (int k = 0; k < 6; ++k) put_be(s.bytes, 0);
      for (std::size_t c = 0; c < 4; ++c) {
        put_be(s.bytes, static_cast<std::uint16_t>(w));
        put_be(s.bytes, static_cast<std::uint16_t>(c));
        for (std::size_t k = 0; k < g.samples; ++k) put_be(s.bytes, sample_value(chip * 4 + c, w, k));
      }
      put_be(s.bytes, 0);
      put_be(s.bytes, 0);
    }
  s.bytes.insert(s.bytes.end(), {0x00, 0x00, 0x00, 0x00});
  return s;
}

// A well-formed event for every model text of the model table, in its order.
// Channels must be a multiple of 4 and at most 8.
inline std::vector<Sample> all_models(const Geometry& g) {
  return {quenmarv3(g),
          marlquin(g, "marlquin_plessor"),
          marlquin(g, "marlquin_tilsar"),
          tilsarv3(g, "plessorv2"),
          tilsarv3(g),
          tilsarv3s(g),
          vembrelv1(g),
          gostrel(g),
          dorvel(g),
          skellan(g)};
}

}  // namespace velloc::parsing::sample_events
