// What the owner of a Server may set, by name: one row per setting, with its
// unit, the range it must lie in and the field of the service's settings it
// sets. The Python class takes them as keyword arguments and builds its
// signature and docstring from these rows, so a new setting is one row here.
//
//   Settings settings;                               // every default
//   auto set = settings.set(*find_setting("head_timeout"), 0.5);
//   if (!set) report(set.error().message);   // "head_timeout must lie between ..."
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova_srv::web_api {
struct ServiceSettings;
}

namespace kestrova_srv::server {

enum class SettingUnit : std::uint8_t {
  Seconds,  // a number of seconds, whole or not
  Count,    // a whole number
  Switch,   // true (1) or false (0)
};

struct Setting {
  std::string_view name;
  SettingUnit unit;
  // The range, in the unit: [least, most]; 0 and 1 for a switch.
  double least;
  double most;
  // One line for the documentation.
  std::string_view doc;
  // The field it sets, in the unit.
  double (*get)(const web_api::ServiceSettings&);
  void (*set)(web_api::ServiceSettings&, double);

  // Named with a leading "_": set by tests only (a switch between two roads
  // that must answer alike, a wait that tests need not sit out).
  bool for_tests() const { return name.starts_with('_'); }
};

// Every setting, in the order they are documented.
std::span<const Setting> settings_table();

// The setting of that name; null when there is none.
const Setting* find_setting(std::string_view name);

struct SettingError {
  std::string message;
};

// The settings of one server: the defaults, and what its owner set.
class Settings {
 public:
  Settings();
  Settings(const Settings& other);
  Settings& operator=(const Settings& other);
  Settings(Settings&&) noexcept;
  Settings& operator=(Settings&&) noexcept;
  ~Settings();

  // Sets `setting` to `value`, given in its unit, when it lies in its range; a
  // count or a switch must be whole. An error reads "head_timeout must lie
  // between 0.001 and 86400 seconds, not 0".
  common::Status<SettingError> set(const Setting& setting, double value);
  double get(const Setting& setting) const { return setting.get(*values_); }

  const web_api::ServiceSettings& service() const { return *values_; }
  web_api::ServiceSettings& service() { return *values_; }

 private:
  std::unique_ptr<web_api::ServiceSettings> values_;
};

}  // namespace kestrova_srv::server
