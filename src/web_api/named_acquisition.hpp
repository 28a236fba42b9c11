// Opening the acquisition that a client names.
#pragma once

#include <filesystem>
#include <string_view>

#include "acquisition/acquisition.hpp"
#include "web_api/handler.hpp"

namespace kestrova_srv::web_api::acquisition {

// A name refused by the root check answers as one that names nothing, so a
// client learns nothing about paths outside the root. Touches the disk.
Outcome<velloc::acquisition::Acquisition> open_named(const std::filesystem::path& root, std::string_view name);

}  // namespace kestrova_srv::web_api::acquisition
