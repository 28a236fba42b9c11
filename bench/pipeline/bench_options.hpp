// The command line of pipeline_bench: every flag takes a value; an unknown flag,
// a missing value or a value that is not a number is refused, so that a typo
// never runs every point with the defaults.
//
//   auto options = parse_bench_options({argv + 1, argv + argc});
//   if (!options) fmt::print(stderr, "{}\n{}", options.error().text(), kBenchUsage);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace pipeline_load {

inline constexpr const char* kBenchUsage =
    "usage: pipeline_bench [--seconds S] [--sizes 64,1024] [--rates 50,118,200] [--pinned 0]\n"
    "                      [--idle 5] [--datagram 1456] [--large-datagram-rates 400,800]\n"
    "  --seconds S                  seconds of streaming per point (2)\n"
    "  --sizes A,B,...              event sizes in bytes (64,1024,65536)\n"
    "  --rates A,B,...              rates in MB/s, stepped up until the first loss (50 to 1000)\n"
    "  --pinned 0|1                 also a point at 118 MB/s on 2 CPUs (1)\n"
    "  --idle S                     seconds of the idle CPU figure; 0 leaves it out (5)\n"
    "  --datagram N                 stream bytes per datagram (1456)\n"
    "  --large-datagram-rates A,... rates of 1 KiB events in 8 KiB datagrams; \"\" leaves them out (400 to 1200)\n"
    "  --help                       this text\n";

struct BenchOptions {
  double seconds = 2;
  std::vector<double> sizes{64, 1024, 65536};
  std::vector<double> rates{50, 118, 200, 300, 400, 500, 700, 1000};
  bool pinned = true;
  double idle_seconds = 5;
  std::size_t datagram = 1456;
  std::vector<double> large_datagram_rates{400, 600, 800, 1000, 1200};
  bool help = false;  // --help: print the usage and run nothing
};

struct OptionError {
  enum class Kind : std::uint8_t { Unknown, MissingValue, BadValue };
  Kind kind;
  std::string flag;
  std::string text() const;
};

// `args` without the program's name.
common::Result<BenchOptions, OptionError> parse_bench_options(std::span<const char* const> args);

}  // namespace pipeline_load
