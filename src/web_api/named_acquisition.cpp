#include "web_api/named_acquisition.hpp"

#include <utility>

#include "acquisition/util.hpp"

namespace kestrova_srv::web_api::acquisition {

using velloc::acquisition::Acquisition;

Outcome<Acquisition> open_named(const std::filesystem::path& root, std::string_view name) {
  auto path = velloc::acquisition::util::path_below_root(root, name);
  if (!path.ok()) return velloc::Err{RequestError::NoSuchAcquisition};
  auto opened = Acquisition::open(std::move(path).value());
  if (!opened.ok()) return velloc::Err{RequestError::NoSuchAcquisition};
  return std::move(opened).value();
}

}  // namespace kestrova_srv::web_api::acquisition
