/*
 * Checks how a directive string decides which events pass, using a table of directives, level,
 * target and expected outcome, each run through EnvFilter::parse and enabled. It then checks that
 * LogHandler rewrites the log-level variable from its debug flag before reading it back. It also
 * covers how the default log directory comes from a data home and a home directory, and the
 * display texts of Error. Tests that change the environment hold an EnvVar, so the variable's
 * earlier value, or its absence, comes back when the test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logging/env_filter.hpp"
#include "logging/setup.hpp"

namespace logging {
namespace filter_test {

// One row of the table: the filter text, the event's level and target, and whether the parsed
// filter must let that event through.
struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool passes;
};

// Each FilterCase becomes its own test instance, so a failing row is reported on its own.
class FilterTable : public testing::TestWithParam<FilterCase> {};

// Parses the directives again for every row, so no filter state carries from one row to the next.
TEST_P(FilterTable, Decides) {
  const FilterCase& c = GetParam();
  // The streamed text names the row's directives, level and target when the expectation fails.
  EXPECT_EQ(EnvFilter::parse(c.directives).enabled(c.level, c.target), c.passes)
      << '"' << c.directives << "\" " << level_name(c.level) << ' ' << c.target;
}

// A directive covers its target and targets below it after "::", but not a longer name sharing its
// prefix ("_extra") nor a shorter one. Target names match with case, level names without, and
// spaces around both are ignored. The most specific target wins in any order, and between equal
// targets the later one wins: in "a=debug,a=error", Warn is refused. Malformed directives are
// dropped, and an empty list lets nothing through.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    testing::Values(
        // The server's own filter: its module and below, nothing else.
        FilterCase{"kestrova_srv=debug", Level::Debug, "kestrova_srv", true},
        FilterCase{"kestrova_srv=debug", Level::Debug, "kestrova_srv::web_api", true},
        FilterCase{"kestrova_srv=debug", Level::Error, "kestrova_srv::workers::packager", true},
        FilterCase{"kestrova_srv=debug", Level::Info, "kestrova_srv_extra", false},
        FilterCase{"kestrova_srv=debug", Level::Info, "kestrova", false},
        FilterCase{"kestrova_srv=debug", Level::Error, "http::server", false},
        FilterCase{"kestrova_srv=debug", Level::Info, "", false},
        FilterCase{"kestrova_srv=info", Level::Debug, "kestrova_srv::web_api", false},
        FilterCase{"kestrova_srv=info", Level::Warn, "kestrova_srv::web_api", true},
        // Bare levels, bare targets, "off", case and spaces.
        FilterCase{"warn", Level::Warn, "anything", true}, FilterCase{"warn", Level::Info, "anything", false},
        FilterCase{"kestrova_srv", Level::Debug, "kestrova_srv::a", true},
        FilterCase{"KESTROVA_SRV=debug", Level::Error, "kestrova_srv", false},
        FilterCase{"kestrova_srv=DEBUG", Level::Debug, "kestrova_srv", true},
        FilterCase{" kestrova_srv = trace ", Level::Debug, "kestrova_srv", true},
        FilterCase{"kestrova_srv=off", Level::Error, "kestrova_srv", false},
        // The most specific directive decides, wherever it stands.
        FilterCase{"info,kestrova_srv=debug", Level::Debug, "kestrova_srv::x", true},
        FilterCase{"info,kestrova_srv=debug", Level::Debug, "other", false},
        FilterCase{"info,kestrova_srv=debug", Level::Info, "other", true},
        FilterCase{"kestrova_srv::web_api=warn,kestrova_srv=debug", Level::Info, "kestrova_srv::web_api::x", false},
        FilterCase{"kestrova_srv::web_api=warn,kestrova_srv=debug", Level::Info, "kestrova_srv::workers", true},
        FilterCase{"a=debug,a=error", Level::Warn, "a", false},
        // Malformed directives are skipped, the rest still applies.
        FilterCase{"kestrova_srv=loud,other=info", Level::Error, "kestrova_srv", false},
        FilterCase{"kestrova_srv=loud,other=info", Level::Info, "other", true},
        FilterCase{"=debug", Level::Error, "x", false}, FilterCase{"a[span]=debug", Level::Error, "a", false},
        FilterCase{"", Level::Error, "kestrova_srv", false}, FilterCase{",,", Level::Error, "kestrova_srv", false}));

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  // Records the current value, or that there was none, before any set() call, so the destructor
  // can restore that state.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Puts the old value back, or unsets the variable if it had none, so later tests see the
  // environment they started with.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // The overwrite flag 1 replaces any value already present.
  void set(const char* value) const { ::setenv(name_, value, 1); }

 private:
  const char* name_;
  // Holds a value only when the variable existed at construction.
  std::optional<std::string> old_;
};

// The preset "debug" shows that env_filter does not keep a user's value. With debug false it
// writes the info directive and builds the filter from it, so Debug is refused, Info passes, and
// another target gets nothing, not even Error. After setting debug to true, a second call rewrites
// the variable to the debug directive.
TEST(EnvFilterOfHandler, OverwritesTheVariableAndReadsItBack) {
  const EnvVar var(kLogLevelVariable);
  var.set("debug");  // would let every target through if it were kept

  LogHandler handler;
  handler.debug = false;
  const EnvFilter info = handler.env_filter();
  EXPECT_STREQ(std::getenv(kLogLevelVariable), "kestrova_srv=info");
  EXPECT_FALSE(info.enabled(Level::Debug, "kestrova_srv::web_api"));
  EXPECT_TRUE(info.enabled(Level::Info, "kestrova_srv::web_api"));
  EXPECT_FALSE(info.enabled(Level::Error, "other"));

  handler.debug = true;
  EXPECT_TRUE(handler.env_filter().enabled(Level::Debug, "kestrova_srv::web_api"));
  EXPECT_STREQ(std::getenv(kLogLevelVariable), "kestrova_srv=debug");
}

// The explicit overload lets each case be traced without the environment. An absolute data home is
// used even without a home. A null or relative one falls back to .local/share under the home. With
// neither, the result is an error instead of a path.
TEST(DefaultDirectory, FollowsTheDataHome) {
  const std::filesystem::path home = "/home/op";
  EXPECT_EQ(default_directory("/data", home).value(), "/data/Orvanta/logs");
  EXPECT_EQ(default_directory(nullptr, home).value(), "/home/op/.local/share/Orvanta/logs");
  // A relative XDG_DATA_HOME is not a data home.
  EXPECT_EQ(default_directory("rel/data", home).value(), "/home/op/.local/share/Orvanta/logs");
  EXPECT_EQ(default_directory("/data", std::nullopt).value(), "/data/Orvanta/logs");

  const auto none = default_directory(nullptr, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "could not determine default directory");
}

// The no-argument overload reads XDG_DATA_HOME itself, and the existence check shows that
// computing the path creates no directory.
TEST(DefaultDirectory, ReadsTheEnvironmentAndCreatesNothing) {
  const EnvVar xdg("XDG_DATA_HOME");
  xdg.set("/nonexistent-kestrova-data");
  EXPECT_EQ(default_directory().value(), "/nonexistent-kestrova-data/Orvanta/logs");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-kestrova-data"));
}

// Each error kind has a fixed text; the invalid-directory text does not include the wrapped error
// code.
TEST(LoggingError, DisplayTexts) {
  EXPECT_EQ(Error(Error::Kind::AlreadyInstalled).display(), "failed to set global default subscriber");
  EXPECT_EQ(Error::invalid_directory(std::make_error_code(std::errc::not_a_directory)).display(),
            "failed to create log directory");
  EXPECT_EQ(Error(Error::Kind::NoDefaultDirectory).display(), "could not determine default directory");
}

}  // namespace filter_test
}  // namespace logging
