// A depth-first walk of the directories below one directory that holds at most
// kWalkDescriptors of them open at once, however deep the tree: sizing or
// removing a tree costs a fixed number of descriptors, which a server can
// count before it starts, rather than one per level.
//
// Past that depth the shallowest level still open is closed. On the way back
// up it is opened again as ".." of the level below, and taken only when it is
// still the directory it was (the same device and inode): a directory renamed
// out of the tree meanwhile ends the walk (ENOENT) rather than lead it
// elsewhere, so the walk reaches no further than one holding every level open.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "velloc/acquisition/location.hpp"

namespace velloc::acquisition {

// The directories a walk holds open at once, at most (the directory it began
// in, opened again for reading, among them).
inline constexpr std::size_t kWalkDescriptors = 4;

class TreeWalk {
 public:
  // How a level closed on the way down goes on once it is opened again.
  enum class Resume : std::uint8_t {
    AtStart,    // from its first entry: for a walk that removes every entry it passes
    WhereLeft,  // after the entry it was left at
  };

  // The walk, standing in `top` (opened again for reading its entries): the
  // error number otherwise.
  static common::Result<TreeWalk, int> begin(const Directory& top, Resume resume);

  // The descriptor of the directory being read.
  int fd() const;
  // How many directories lie above the one being read, up to the top.
  std::size_t depth() const { return levels_.size() - 1; }
  // The name of the next entry of the directory being read, "." and ".."
  // left out; nullptr at its end, with `error` set when it could not be read
  // to the end. Valid until the next call.
  const char* next(int& error);
  // Goes down into the entry `name` of the directory being read, following no
  // link in its place: 0, or the error number.
  int descend(const char* name);
  // Goes back up from the directory being read (not the top) to the one above,
  // and gives the name of the one it left: 0, or the error number, after which
  // the walk goes no further.
  int ascend(std::string& left);

 private:
  struct StreamCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  using Stream = std::unique_ptr<DIR, StreamCloser>;

  struct Level {
    Stream stream;     // nothing while closed
    std::string name;  // its entry in the level above
    DirectoryId id;
    long position = 0;  // where a closed level goes on reading
  };

  explicit TreeWalk(Resume resume) : resume_(resume) {}
  std::size_t open_levels() const { return levels_.size() - first_open_; }

  Resume resume_;
  std::vector<Level> levels_;
  // The open levels are the deepest ones, from this index on.
  std::size_t first_open_ = 0;
};

}  // namespace velloc::acquisition
