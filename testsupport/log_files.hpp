// What one process wrote to its log files ("proc <pid>.<date and hour>") in a
// folder, the files in the order of their names: the hour may turn meanwhile.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::string log_files_of(const std::filesystem::path& dir, long pid) {
  const std::string prefix = "proc " + std::to_string(pid) + ".";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

}  // namespace testsupport
