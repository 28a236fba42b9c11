// Opening the acquisition that a client names.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "velloc/acquisition/acquisition.hpp"
#include "web_api/handler.hpp"

namespace kestrova_srv::web_api::acquisition {

// A name refused by the root check answers as one that names nothing, so a
// client learns nothing about paths outside the root; one that could not be
// looked for for want of descriptors or memory answers `ResourcesExhausted`.
// Touches the disk. The handle holds the directory the name designated: every
// file of it is then opened below that directory's descriptor.
Outcome<velloc::acquisition::Acquisition> open_named(const std::shared_ptr<const velloc::acquisition::RootDir>& root,
                                                     std::string_view name);

}  // namespace kestrova_srv::web_api::acquisition
