// Directories as containers of acquisitions: the acquisition test, listing,
// sizing, and turning a client's acquisition name into a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/location.hpp"
#include "velloc/error.hpp"

namespace velloc::acquisition::util {

// The path exists, is a directory (links followed) and holds an entry "metadata.yml".
bool is_acquisition(const std::filesystem::path& path);
// The directory holds an entry "metadata.yml" (links followed as far as it allows).
bool is_acquisition(const Directory& directory);

// The names of the entries of the directory but "." and "..", in the order
// read; the error number when it cannot be read to its end.
common::Result<std::vector<std::string>, int> entry_names(const Directory& directory);

// The names of the root's entries, as `entry_names`: `OutOfResources` when
// the root could not be opened for want of descriptors or memory,
// `InvalidPath` when it cannot be read.
common::Result<std::vector<std::string>, AcquisitionError> root_entry_names(const RootDir& root);
// The names of the entries of the root that `Acquisition::open_below` opens
// as acquisitions, in the root's order; `OutOfResources` when the root or an
// entry could not be opened for want of descriptors or memory, `InvalidPath`
// when the root cannot be read.
common::Result<std::vector<std::string>, AcquisitionError> acquisition_names(
    const std::shared_ptr<const RootDir>& root);
// Whether the entry `name` of the root is an acquisition that
// `Acquisition::open_below` opens; `OutOfResources` as above.
common::Result<bool, AcquisitionError> is_acquisition_below(const std::shared_ptr<const RootDir>& root,
                                                            const std::string& name);

// Removes the directory `target`, found as the entry `name` of `parent`, with
// everything below it; of each directory its "metadata.yml" first, so that it
// is no acquisition from the first removal in it on. Every removal happens
// below the descriptor of the directory it removes from, never through a link,
// so nothing outside `target` is touched whatever is renamed meanwhile; the entry `name` itself is
// removed only while it is still `target`. However deep the tree, the walk
// holds at most kWalkDescriptors of its directories open at once (beside
// `parent` and `target`). 0, or the first error number met.
int remove_tree(const Directory& parent, const std::string& name, const Directory& target);

// The acquisitions directly below `directory`, in the directory's own order.
// Each handle's path is `directory` joined with the entry's name. A directory
// that cannot be read gives an empty list; reading stops at an entry that
// cannot be read.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& directory);

// Opens each path in order and keeps those that are acquisitions.
std::vector<Acquisition> open_acquisitions(const std::vector<std::filesystem::path>& paths);
// The paths of the entries of `directory` in the order read; empty when it cannot be read.
std::vector<std::filesystem::path> entry_paths(const std::filesystem::path& directory);

// Whether `path` lies strictly inside `directory`, both resolved and lexically
// normal: `directory`'s components are a proper prefix of its own, so "/a/b2"
// is not inside "/a/b" and "/a/b" is not inside itself.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& directory);

// The apparent length of every file below `directory`, links not followed (a
// link counts its own length). The first error met ends the computation; an
// entry that is gone by the time it is looked at is none, it is passed over.
// However deep the tree, at most kWalkDescriptors of its directories are held
// open at once.
common::Result<std::uint64_t, std::error_code> dir_size(const Directory& directory);
// The same for the directory found there once.
common::Result<std::uint64_t, std::error_code> dir_size(const Location& location);

// The directory that a client's name designates below `root`: `root` joined with
// `name` without its "." components and trailing separators ("sub/./acq/" gives
// root/sub/acq). `name` is relative and may have several components. It is
// refused with `InvalidPath` when it is empty, holds a NUL, is absolute, has a
// ".." component or designates `root` itself ("." or "./"), and when the
// directory, with links resolved, does not lie strictly inside `root` resolved
// likewise. The comparison goes by whole components, so "root2" is not inside
// "root"; components that do not exist yet are taken as written. Every name that
// comes from a client goes through here (or through `path_in_root`) before it
// reaches `Acquisition::open`, `create` or `move_to`, which take whole paths and
// so cannot tell where a client's reach ends. (The server itself takes names
// below the descriptor of its root instead: `Acquisition::open_below`.)
common::Result<std::filesystem::path, AcquisitionError> path_below_root(const std::filesystem::path& root,
                                                                        std::string_view name);

// The path of a new acquisition called `name` directly inside `root`: as
// `path_below_root`, and `name` must moreover be one plain component: no "/", no
// control character, valid UTF-8, at most 255 bytes.
common::Result<std::filesystem::path, AcquisitionError> path_in_root(const std::filesystem::path& root,
                                                                     std::string_view name);

}  // namespace velloc::acquisition::util
