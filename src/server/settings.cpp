/*
 * Keeps each server's settings and the table of what may be set, by name. Each row of kSettings
 * pairs a name, unit, range and doc line with a getter and a setter that convert between a double
 * in the row's unit and one field of web_api::ServiceSettings. find_setting looks a row up by
 * name, and Settings::set checks the value against that row before its setter writes it into the
 * ServiceSettings that this Settings owns. A failed check leaves every value as it was.
 */
#include "server/settings.hpp"

#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "server/server.hpp"
#include "web_api/serve.hpp"

namespace kestrova_srv::server {

namespace {

using web_api::ServiceSettings;

// Time limits beyond a day are no limits at all, and deadlines computed from
// them must not overflow.
constexpr double kLongest = 24 * 60 * 60;

// Below this, the board's road itself (its link, the chunk pair being
// written, its directory, the log files) could run short.
constexpr double kLeastReserve = 32;
// 1 << 20, that is 1048576 descriptors: the most that descriptor_reserve accepts.
constexpr double kMostReserve = 1 << 20;

// A least rate past a gibibyte in a window would cut every client off.
constexpr double kMostTransferBytes = 1 << 30;

// A petabyte: more than any file system an output lies on, and exact in a double.
constexpr double kMostBytes = 1e15;

// Less would keep even bodies of an ordinary size (metadata, board commands)
// waiting on one another.
constexpr double kLeastBodyBuffer = 1 << 20;

// Truncates to whole milliseconds before dividing, so 1500 ms reads back as 1.5 and any part below
// a millisecond is dropped.
double seconds(std::chrono::steady_clock::duration limit) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) / 1000;
}
// Rounds to the nearest millisecond: 0.5 gives 500 ms and 0.0004 gives 0 ms. Rows whose least is
// 0.001 therefore never set a limit of 0, and kLongest gives 86400000 ms, far within a long long.
std::chrono::milliseconds milliseconds(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Rows in documentation order. Count and switch setters cast straight to the field's integer type;
// set() has already checked that the value is whole and in range, so the cast keeps it exactly.
constexpr Setting kSettings[] = {
    {"head_timeout", SettingUnit::Seconds, 0.001, kLongest,
     "how long a request's head may take to arrive whole, from its first byte",
     [](const ServiceSettings& s) { return seconds(s.connections.head_limit); },
     [](ServiceSettings& s, double v) { s.connections.head_limit = milliseconds(v); }},
    {"idle_timeout", SettingUnit::Seconds, 0.001, kLongest,
     "how long a kept-alive connection may wait for its next request to begin",
     [](const ServiceSettings& s) { return seconds(s.connections.idle_limit); },
     [](ServiceSettings& s, double v) { s.connections.idle_limit = milliseconds(v); }},
    {"progress_timeout", SettingUnit::Seconds, 0.001, kLongest,
     "how long a request body being read, or a reply being sent, may move no byte",
     [](const ServiceSettings& s) { return seconds(s.connections.progress_limit); },
     [](ServiceSettings& s, double v) { s.connections.progress_limit = milliseconds(v); }},
    {"rate_window", SettingUnit::Seconds, 0.001, kLongest,
     "the window over which a request body being read, or a reply being sent, must move min_transfer_bytes",
     [](const ServiceSettings& s) { return seconds(s.connections.rate_window); },
     [](ServiceSettings& s, double v) { s.connections.rate_window = milliseconds(v); }},
    {"min_transfer_bytes", SettingUnit::Count, 0, kMostTransferBytes,
     "bytes a request body or a reply must move in every rate_window, or its connection ends (0: no least rate)",
     [](const ServiceSettings& s) { return static_cast<double>(s.connections.min_transfer_bytes); },
     [](ServiceSettings& s, double v) { s.connections.min_transfer_bytes = static_cast<std::size_t>(v); }},
    {"descriptor_reserve", SettingUnit::Count, kLeastReserve, kMostReserve,
     "file descriptors never given to clients, kept for the board link, the stored files and the log files",
     [](const ServiceSettings& s) { return static_cast<double>(s.connections.descriptor_reserve); },
     [](ServiceSettings& s, double v) { s.connections.descriptor_reserve = static_cast<std::size_t>(v); }},
    {"body_buffer_bytes", SettingUnit::Count, kLeastBodyBuffer, kMostBytes,
     "memory that request bodies read whole before their route runs (JSON bodies) may hold at once; past it such a "
     "body is answered 503",
     [](const ServiceSettings& s) { return static_cast<double>(s.connections.body_buffer_bytes); },
     [](ServiceSettings& s, double v) { s.connections.body_buffer_bytes = static_cast<std::size_t>(v); }},
    {"free_space_bytes", SettingUnit::Count, 0, kMostBytes,
     "bytes of the output's file system that misc-data uploads and the log files leave free (the larger of this and "
     "free_space_percent)",
     [](const ServiceSettings& s) { return static_cast<double>(s.free_space.bytes); },
     [](ServiceSettings& s, double v) { s.free_space.bytes = static_cast<std::uint64_t>(v); }},
    {"free_space_percent", SettingUnit::Count, 0, 100,
     "percent of the output's file system that misc-data uploads and the log files leave free (the larger of this and "
     "free_space_bytes)",
     [](const ServiceSettings& s) { return static_cast<double>(s.free_space.percent); },
     [](ServiceSettings& s, double v) { s.free_space.percent = static_cast<std::uint32_t>(v); }},
    {"_settle_time", SettingUnit::Seconds, 0, kLongest,
     "how long an acquisition's directory must stay unchanged before event reads keep what they learnt of it",
     [](const ServiceSettings& s) { return seconds(s.event_reads.settle_time); },
     [](ServiceSettings& s, double v) { s.event_reads.settle_time = milliseconds(v); }},
    {"_event_reads_on_pool", SettingUnit::Switch, 0, 1,
     "every event read waits its turn on the blocking pool instead of being tried on an io thread first",
     [](const ServiceSettings& s) { return s.event_reads.pool_only ? 1.0 : 0.0; },
     [](ServiceSettings& s, double v) { s.event_reads.pool_only = v != 0; }},
    {"_d3xx_open_limit", SettingUnit::Seconds, 0, kLongest,
     "how long the opening of a D3XX device is tried again before the connection is refused",
     [](const ServiceSettings& s) { return seconds(s.board_links.d3xx_open); },
     [](ServiceSettings& s, double v) { s.board_links.d3xx_open = milliseconds(v); }},
    {"_start_limit", SettingUnit::Seconds, 0.001, kLongest,
     "how long start waits for the service to answer before it stops it as unresponsive",
     [](const ServiceSettings& s) { return seconds(s.start_limit); },
     [](ServiceSettings& s, double v) { s.start_limit = milliseconds(v); }},
    {"_linger_limit", SettingUnit::Seconds, 0.001, kLongest,
     "how long in all a connection that ends with part of its request unread goes on reading and dropping what its "
     "client still sends",
     [](const ServiceSettings& s) { return seconds(s.connections.linger_limit); },
     [](ServiceSettings& s, double v) { s.connections.linger_limit = milliseconds(v); }},
};

// At most 15 significant digits in the shortest of fixed and scientific form: 0.001 prints as
// "0.001", 86400 as "86400", and kMostBytes (1e15) as "1e+15".
std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(15) << value;
  return text.str();
}

// The leading space lets the unit follow a number directly; the return after the switch covers a
// value outside the enum.
std::string_view unit_name(SettingUnit unit) {
  switch (unit) {
    case SettingUnit::Seconds:
      return " seconds";
    case SettingUnit::Count:
    case SettingUnit::Switch:
      return "";
  }
  return "";
}

}  // namespace

// A view of the static table, valid for the whole program.
std::span<const Setting> settings_table() { return kSettings; }

// A linear scan that returns the first row whose name matches exactly, case included.
const Setting* find_setting(std::string_view name) {
  for (const Setting& setting : kSettings)
    if (setting.name == name) return &setting;
  return nullptr;
}

// start_limit starts at kServerBringupTimeout (one second), not at whatever ServiceSettings itself
// holds by default.
Settings::Settings() : values_(std::make_unique<ServiceSettings>()) { values_->start_limit = kServerBringupTimeout; }
// Each copy owns its own ServiceSettings, so setting one copy never changes another.
Settings::Settings(const Settings& other) : values_(std::make_unique<ServiceSettings>(*other.values_)) {}
// Copies the values into the ServiceSettings this object already owns instead of allocating a new
// one.
Settings& Settings::operator=(const Settings& other) {
  *values_ = *other.values_;
  return *this;
}
// A move takes over the source's pointer and allocates nothing.
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;
Settings::~Settings() = default;

common::Status<SettingError> Settings::set(const Setting& setting, double value) {
  const std::string name(setting.name);
  // Written so that NaN fails too.
  if (!(value >= setting.least && value <= setting.most)) {
    // For example, 150 for free_space_percent reads "free_space_percent must lie between 0 and
    // 100, not 150"; a count or a switch has no unit text.
    return common::Err{SettingError{name + " must lie between " + number(setting.least) + " and " +
                                    number(setting.most) + std::string(unit_name(setting.unit)) + ", not " +
                                    number(value)}};
  }
  // Only counts and switches must be whole: descriptor_reserve 40.5 passes the range check but
  // fails here, and so does 0.5 for a switch, while 0.5 seconds is accepted.
  if (setting.unit != SettingUnit::Seconds && value != std::floor(value))
    return common::Err{SettingError{name + " must be a whole number, not " + number(value)}};
  // Reached only once both checks pass, so a refused value leaves the setting's old value in
  // place.
  setting.set(*values_, value);
  return {};
}

}  // namespace kestrova_srv::server
