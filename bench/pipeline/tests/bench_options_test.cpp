/*
 * Checks parse_bench_options through a thin wrapper: an empty argument list gives the defaults,
 * each flag overwrites its field with the argument after it, and --help sets only the help flag.
 * Every malformed or unknown argument must be refused, with its error text compared exactly. The
 * refusal cases run from a table, and SCOPED_TRACE labels each one so a failure names its case.
 */
#include "bench/pipeline/bench_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pipeline_load {
namespace bench_options_test {

common::Result<BenchOptions, OptionError> parse(const std::vector<const char*>& args) {
  return parse_bench_options(args);
}

TEST(BenchOptions, EveryFlagTakesItsValue) {
  const auto defaults = parse({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->help);
  EXPECT_EQ(defaults->sizes, (std::vector<double>{64, 1024, 65536}));
  EXPECT_TRUE(defaults->pinned);

  // An empty string for --large-datagram-rates is accepted and gives an empty list, while an empty
  // element inside --rates ("50," or ",50") is refused below.
  const auto set = parse({"--seconds", "0.5", "--sizes", "64", "--rates", "10,20.5", "--pinned", "0", "--idle", "0",
                          "--datagram", "8192", "--large-datagram-rates", ""});
  // The streamed error text is only evaluated when the parse failed, so a rejected flag shows why.
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->seconds, 0.5);
  EXPECT_EQ(set->sizes, std::vector<double>{64});
  EXPECT_EQ(set->rates, (std::vector<double>{10, 20.5}));
  EXPECT_FALSE(set->pinned);
  EXPECT_EQ(set->idle_seconds, 0);
  EXPECT_EQ(set->datagram, 8192u);
  EXPECT_TRUE(set->large_datagram_rates.empty());
  EXPECT_FALSE(set->help);

  const auto help = parse({"--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->help);
}

// A typo or a value that is not one is refused: the bench never runs every
// point on defaults because of it.
TEST(BenchOptions, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  // Covers an unknown flag, a bare positional argument, a flag left without its value at the end,
  // an empty list element at either end, a negative, nan or suffixed number, a zero or fractional
  // datagram, and a --pinned other than 0 or 1.
  const Case cases[] = {
      {{"--secs", "1"}, "unknown option: --secs"},
      {{"--help", "-x"}, "unknown option: -x"},
      {{"2"}, "unknown option: 2"},
      {{"--sizes"}, "--sizes needs a value"},
      {{"--rates", "50", "--idle"}, "--idle needs a value"},
      {{"--sizes", "64,x"}, "--sizes: not a valid value"},
      {{"--rates", "50,"}, "--rates: not a valid value"},
      {{"--rates", ",50"}, "--rates: not a valid value"},
      {{"--seconds", "-1"}, "--seconds: not a valid value"},
      {{"--seconds", "nan"}, "--seconds: not a valid value"},
      {{"--seconds", "2s"}, "--seconds: not a valid value"},
      {{"--datagram", "0"}, "--datagram: not a valid value"},
      {{"--datagram", "1.5"}, "--datagram: not a valid value"},
      {{"--pinned", "yes"}, "--pinned: not a valid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.args);
    // ASSERT stops the test at the first accepted case, because reading error() from a successful
    // result is not meaningful.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.text);
  }
}

}  // namespace bench_options_test
}  // namespace pipeline_load
