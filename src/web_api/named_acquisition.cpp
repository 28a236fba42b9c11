/*
 * Maps a failure to open a named acquisition below the root onto request errors: running out of
 * resources stays distinct, and every other failure reads as an unknown acquisition.
 */
#include "web_api/named_acquisition.hpp"

#include <utility>

namespace kestrova_srv::web_api::acquisition {

using velloc::acquisition::Acquisition;

Outcome<Acquisition> open_named(const std::shared_ptr<const velloc::acquisition::RootDir>& root,
                                std::string_view name) {
  auto opened = Acquisition::open_below(root, name);
  if (!opened.ok()) {
    if (opened.error().kind == velloc::AcquisitionError::Kind::OutOfResources)
      return common::Err{RequestError::ResourcesExhausted};
    return common::Err{RequestError::NoSuchAcquisition};
  }
  return std::move(opened).value();
}

}  // namespace kestrova_srv::web_api::acquisition
