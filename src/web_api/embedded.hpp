// Files built into the program at build time (cmake/embed.cmake): looked up by
// their fixed names only, never by a path on disk.
#pragma once

#include <span>
#include <string_view>

namespace kestrova_srv::web_api {

struct EmbeddedFile {
  std::string_view name;   // relative name, as served
  std::string_view bytes;  // the file's content, unchanged
};

// The file of that exact name, or nullptr.
inline const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& file : files)
    if (file.name == name) return &file;
  return nullptr;
}

namespace embedded {

// The documentation page's distribution files, with their licence and notice.
std::span<const EmbeddedFile> swagger_ui();
// The debug panel page, "debug_panel.html".
std::span<const EmbeddedFile> site();

}  // namespace embedded
}  // namespace kestrova_srv::web_api
