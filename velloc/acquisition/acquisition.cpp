/*
 * Implements the acquisition handle: creating, finding and naming acquisition directories, and
 * reading and writing their metadata and misc-data items. Each operation first resolves location_
 * to a Directory and opens its files relative to that descriptor through file_io, so one operation
 * sees one directory. Failures go through unreachable, which turns errors that short_of_resources
 * accepts into OutOfResources and otherwise keeps the default of the operation. Creation runs
 * make_acquisition inside logged_create, and a failed creation removes a directory only when it is
 * still the empty one made here. Reads of misc data also answer NoSuchMiscData for a missing
 * entry, a link loop or a cross-device link.
 */
#include "velloc/acquisition/acquisition.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/debug_text.hpp"
#include "common/utf8.hpp"
#include "logging/logging.hpp"
#include "velloc/acquisition/chunk_counts.hpp"
#include "velloc/acquisition/file_io.hpp"
#include "velloc/acquisition/log.hpp"
#include "velloc/acquisition/util.hpp"

namespace velloc::acquisition {
namespace {

// The order must follow MiscDataKind::Value (0 to 3): from_str casts the matching index to a
// Value, and to_string indexes this table by the value.
constexpr std::array<std::string_view, 4> kMiscDataTexts = {
    "readout_metadata",
    "pedestals_calibration",
    "timing_calibration",
    "adc2mv_calibration",
};

// The last component of `path`, ignoring trailing separators and "." components;
// empty when there is none ("/", "", ".", "..", "a/..").
std::string_view final_component(std::string_view path) {
  // Alternately strips trailing slashes and a "/." suffix; "a/b/./" becomes "a/b/.", then "a/b/",
  // then "a/b", whose last component is "b".
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // A path reduced to "." (such as "./" or "././") has no final component.
    if (path == ".") return {};
    if (!path.ends_with("/.")) break;
    // Drops only the "." so that the next pass strips the slash left in front of it.
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".." is refused as a name, so "a/.." and ".." answer empty.
  return last == ".." ? std::string_view{} : last;
}

// What a directory that could not be found answers: `otherwise`, unless it
// could not be looked for at all.
AcquisitionError unreachable(int error, AcquisitionError otherwise) {
  // A shortage of resources wins over the caller's default, however specific that default is.
  return short_of_resources(error) ? AcquisitionError(AcquisitionError::Kind::OutOfResources) : std::move(otherwise);
}

AcquisitionError unreachable(const std::error_code& error, AcquisitionError otherwise) {
  // Only errno-style codes are tested for shortage; codes of any other category keep `otherwise`.
  if (error.category() != std::generic_category()) return otherwise;
  return unreachable(error.value(), std::move(otherwise));
}

bool is_empty(const Directory& directory) {
  const auto names = util::entry_names(directory);
  // A listing that cannot be read counts as not empty, so the caller treats the directory as not
  // the one made here.
  return names.ok() && names->empty();
}

// Takes the directory `name` of `parent` away again, when it is still the
// directory made there (`made`) and still empty: what a failed creation made,
// and nothing else.
void unmake(const Directory& parent, const std::string& name, const Directory& made) {
  // O_NOFOLLOW with O_PATH opens a link at the name as the link itself, so its inode never matches
  // `made`.
  const chunk::io::Fd there = parent.open(name, O_PATH | O_NOFOLLOW);
  struct stat st {};
  if (!there.valid() || ::fstat(there.get(), &st) != 0) return;
  // Device and inode must still match the directory opened after mkdir; a directory put in its
  // place is left alone.
  if (made.id() != DirectoryId{st.st_dev, st.st_ino}) return;
  ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);  // refused unless empty
}

// Makes the directory `name` of `parent` (one level) and its "metadata.yml",
// all below the parent's descriptor: the directory written to is the one made
// here (empty when opened), and a failure removes only what was made here.
common::Result<Directory, AcquisitionError> make_acquisition(const Directory& parent, const std::string& name,
                                                             const std::string& text) {
  // Tested before mkdir, so nothing is made for a refused name.
  if (taken_by_store(parent, name)) return common::Err{AcquisitionError::Kind::InvalidPath};
  if (const int error = parent.make_directory(name, 0777); error != 0) {
    // EEXIST is AlreadyExists; any other mkdir error is InvalidPath unless resources ran short.
    if (error == EEXIST) return common::Err{AcquisitionError::Kind::AlreadyExists};
    return common::Err{unreachable(error, AcquisitionError::Kind::InvalidPath)};
  }
  // Opened below the parent's descriptor without following a link; its path is the parent's path
  // joined with `name`.
  Directory made(parent.open(name, O_PATH | O_DIRECTORY | O_NOFOLLOW), parent.reach(), parent.path() / name);
  if (!made.valid()) {
    // errno is saved before unlinkat can overwrite it.
    const int error = errno;
    // Not opened, so not known to be the one made here: removed only if empty.
    ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
    return common::Err{unreachable(error, AcquisitionError::Kind::CreationError)};
  }
  // Another process may have put its own directory in place of this one.
  if (!is_empty(made)) return common::Err{AcquisitionError::Kind::CreationError};
  // Hands the text's characters to replace_file as bytes, without copying them.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto written = file_io::replace_file(made, std::string(kMetadataFileName), {bytes, text.size()});
  if (!written.ok()) {
    // unlinkat removes the directory only while it is empty, so anything the failed write left
    // there keeps it in place.
    unmake(parent, name, made);
    return common::Err{unreachable(written.error(), AcquisitionError::Kind::CreationError)};
  }
  return made;
}

// Runs a creation inside the span "create" and reports its failure there; the
// span is limited as `origin` is.
template <class Create>
common::Result<Acquisition, AcquisitionError> logged_create(const std::filesystem::path& root, Create&& create,
                                                            const logging::Span& origin = {}) {
  // limited_as makes the span carry the line limit of `origin`; with the default empty origin none
  // is added.
  const logging::Span span =
      logging::Span(kLogTarget, "create", {{"root", common::debug_path(root)}}).limited_as(origin);
  logging::emit(logging::Level::Debug, kLogTarget, span, "Creating acquisition: " + common::debug_path(root));
  auto result = create();
  // The failure is logged inside the span, then returned to the caller unchanged.
  if (!result.ok()) logging::error_event(kLogTarget, span, result.error().display());
  return result;
}

}  // namespace

common::Result<MiscDataKind, MetadataError> MiscDataKind::from_str(std::string_view text) {
  for (std::size_t i = 0; i < kMiscDataTexts.size(); ++i) {
    // Exact byte comparison against each of the four texts.
    if (kMiscDataTexts[i] == text) return MiscDataKind(static_cast<Value>(i));
  }
  return common::Err{MetadataError::Kind::InvalidName};
}

std::string_view MiscDataKind::to_string() const { return kMiscDataTexts[value_]; }

bool is_store_name(std::string_view name) {
  // A temporary file is judged by the name it is written for, so the temporary of "metadata.yml"
  // also counts as a store name.
  if (const auto target = file_io::temporary_target(name)) name = *target;
  return name == kMetadataFileName || MiscDataKind::from_str(name).ok() || chunk::is_chunk_file_name(name);
}

bool taken_by_store(const Directory& parent, std::string_view name) {
  // "metadata.yml" would make any directory an acquisition, one whose metadata cannot be read.
  if (name == kMetadataFileName) return true;
  if (!is_store_name(name)) return false;
  // Any entry of that name makes the parent one, as far as this asks; looked
  // at without a descriptor, which a move, holding three, has no room for.
  struct stat st {};
  // Any entry called "metadata.yml", even a link or a directory, makes the parent count; a failed
  // fstatat, missing entry included, answers false.
  return ::fstatat(parent.fd(), kMetadataFileName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string_view display(NameError error) {
  switch (error) {
    case NameError::NoFinalComponent:
      return "could not get acquisition name";
    case NameError::NotUtf8:
      return "invalid acquisition name";
  }
  // Reached only for a value outside the two enumerators.
  return "invalid acquisition name";
}

std::optional<chunk::ReadChunkFile> ReadChunks::next() {
  // Once ended it stays ended: a chunk written later is not picked up by this walker.
  if (ended_) return std::nullopt;
  if (!directory_) {
    // The directory is found lazily on the first call and reused afterwards, so every chunk of the
    // walk comes from that one directory.
    auto found = root_.directory();
    if (!found.ok()) {
      ended_ = true;
      return std::nullopt;
    }
    directory_ = std::move(found).value();
  }
  auto reader = chunk::ReadChunkFile::open_with_index(*directory_, next_);
  if (!reader.ok()) {
    ended_ = true;
    return std::nullopt;
  }
  // Advanced only after a successful open, so after the end position() names the chunk that did
  // not open.
  ++next_;
  return std::move(reader).value();
}

Acquisition::Acquisition(std::filesystem::path root, std::chrono::nanoseconds settle_time)
    : Acquisition(root, Location(root), settle_time) {}

Acquisition::Acquisition(std::filesystem::path root, Location location, std::chrono::nanoseconds settle_time)
    : root_(std::move(root)),
      location_(std::move(location)),
      counts_(std::make_shared<detail::ChunkCounts>(settle_time)) {}

common::Result<Acquisition, AcquisitionError> Acquisition::open(std::filesystem::path root,
                                                                std::chrono::nanoseconds settle_time) {
  // Only the acquisition test at the path; no file of the acquisition is read.
  if (!util::is_acquisition(root)) return common::Err{AcquisitionError::Kind::InvalidPath};
  return Acquisition(std::move(root), settle_time);
}

common::Result<Acquisition, AcquisitionError> Acquisition::open_below(const std::shared_ptr<const RootDir>& root,
                                                                      std::string_view name,
                                                                      std::chrono::nanoseconds settle_time) {
  // A name that is not lexically below the root is refused before the file system is touched.
  auto relative = RootDir::lexically_below(name);
  if (!relative.ok()) return common::Err{std::move(relative).error()};
  auto directory = root->directory(*relative);
  if (!directory.ok()) return common::Err{unreachable(directory.error(), AcquisitionError::Kind::InvalidPath)};
  // O_PATH checks that the metadata entry exists without reading it; this is the acquisition test
  // below a root.
  const chunk::io::Fd metadata = directory->open(kMetadataFileName, O_PATH);
  if (!metadata.valid()) return common::Err{unreachable(errno, AcquisitionError::Kind::InvalidPath)};
  // The handle keeps the opened Directory, so its later operations work below that descriptor.
  return Acquisition(root->path() / *relative, std::move(directory).value(), settle_time);
}

common::Result<Acquisition, AcquisitionError> Acquisition::create(std::filesystem::path root,
                                                                  const Metadata& metadata) {
  return logged_create(root, [&]() -> common::Result<Acquisition, AcquisitionError> {
    auto text = metadata.to_yaml();
    // Metadata that does not serialize fails before anything is made.
    if (!text.ok()) return common::Err{AcquisitionError::Kind::InvalidMetadata};
    // One level only: the parent must exist. "", "." and ".." always do.
    std::filesystem::path normal = root.lexically_normal();
    // For "a/b/" the normal form has an empty filename, so its parent path "a/b" names the
    // directory.
    if (!normal.has_filename()) normal = normal.parent_path();
    const std::string name = normal.filename().native();
    // These names always exist already, hence AlreadyExists rather than an attempt at mkdir.
    if (name.empty() || name == "." || name == "..") return common::Err{AcquisitionError::Kind::AlreadyExists};
    // A bare name such as "x" has no parent path and is made in ".".
    auto parent = Location(normal.has_parent_path() ? normal.parent_path() : ".").directory();
    if (!parent.ok()) return common::Err{unreachable(parent.error(), AcquisitionError::Kind::InvalidPath)};
    auto made = make_acquisition(*parent, name, *text);
    if (!made.ok()) return common::Err{std::move(made).error()};
    // The handle is built from the path, not from `made`, so later operations look the directory
    // up by path.
    return Acquisition(std::move(root));
  });
}

common::Result<Acquisition, AcquisitionError> Acquisition::create_below(const RootDir& root,
                                                                        const std::filesystem::path& relative,
                                                                        const Metadata& metadata,
                                                                        const logging::Span& origin) {
  auto create = [&]() -> common::Result<Acquisition, AcquisitionError> {
    auto text = metadata.to_yaml();
    if (!text.ok()) return common::Err{AcquisitionError::Kind::InvalidMetadata};
    auto parent = root.directory(relative.parent_path());
    if (!parent.ok()) return common::Err{unreachable(parent.error(), AcquisitionError::Kind::InvalidPath)};
    auto made = make_acquisition(*parent, relative.filename().native(), *text);
    if (!made.ok()) return common::Err{std::move(made).error()};
    // Unlike create, this handle keeps the directory made, working below its descriptor.
    return Acquisition(root.path() / relative, std::move(made).value());
  };
  return logged_create(root.path() / relative, create, origin);
}

common::Result<std::string, NameError> Acquisition::name() const {
  const std::string_view name = final_component(root_.native());
  if (name.empty()) return common::Err{NameError::NoFinalComponent};
  // A name that is not UTF-8 is an error here; display_name replaces the bad bytes instead.
  if (!common::is_utf8(name)) return common::Err{NameError::NotUtf8};
  return std::string(name);
}

std::string Acquisition::display_name() const {
  const std::string_view name = final_component(root_.native());
  if (name.empty()) return std::string(display(NameError::NoFinalComponent));
  return common::lossy_utf8(name);
}

common::Result<std::string, AcquisitionError> Acquisition::metadata_str() const {
  // Every failure answers this one access error, unless resources ran short.
  const AcquisitionError failed = AcquisitionError::access("failed to read metadata");
  auto directory = location_.directory();
  if (!directory.ok()) return common::Err{unreachable(directory.error(), failed)};
  auto text = file_io::read_text(*directory, kMetadataFileName);
  if (!text.ok()) return common::Err{unreachable(text.error(), failed)};
  // Metadata that is not UTF-8 counts as a failed read.
  if (!common::is_utf8(*text)) return common::Err{failed};
  return std::move(text).value();
}

common::Result<Metadata, MetadataError> Acquisition::metadata() const {
  auto text = metadata_str();
  // Any failure to read becomes InvalidName; the cause from metadata_str is dropped.
  if (!text.ok()) return common::Err{MetadataError::Kind::InvalidName};
  return Metadata::try_from(std::move(text).value());
}

namespace {

// A link that leads nowhere, leads in a circle or, below a root, leads out of
// the acquisition is no item of it: it is answered as an item that is not there.
bool no_item_there(const std::error_code& error) {
  // Compared through errc equivalence, so generic or system codes carrying these errno values
  // match.
  return error == std::errc::no_such_file_or_directory || error == std::errc::cross_device_link ||
         error == std::errc::too_many_symbolic_link_levels;
}

AcquisitionError misc_data_read_error(const std::error_code& error) {
  if (no_item_there(error)) return AcquisitionError::Kind::NoSuchMiscData;
  // Any other error carries the system's message text, unless resources ran short.
  return unreachable(error, AcquisitionError::access(error.message()));
}

AcquisitionError misc_data_read_error(int error) {
  // Wrapped in the generic category so that no_item_there and the category test of unreachable
  // both apply.
  return misc_data_read_error(std::error_code(error, std::generic_category()));
}

AcquisitionError write_error(const std::error_code& error) {
  return unreachable(error, AcquisitionError::Kind::WriteError);
}

AcquisitionError write_error(int error) { return unreachable(error, AcquisitionError::Kind::WriteError); }

}  // namespace

common::Result<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
  auto directory = location_.directory();
  if (!directory.ok()) return common::Err{misc_data_read_error(directory.error())};
  auto content = file_io::read_bytes(*directory, kind.to_string());
  if (!content.ok()) return common::Err{misc_data_read_error(content.error())};
  return MiscData(std::move(content).value(), kind);
}

common::Result<std::string, AcquisitionError> Acquisition::misc_data_bytes(MiscDataKind kind) const {
  auto directory = location_.directory();
  if (!directory.ok()) return common::Err{misc_data_read_error(directory.error())};
  // The same lookup as misc_data, read into one string instead of a byte vector.
  auto content = file_io::read_text(*directory, kind.to_string());
  if (!content.ok()) return common::Err{misc_data_read_error(content.error())};
  return std::move(content).value();
}

common::Status<AcquisitionError> Acquisition::set_misc_data(const MiscData& item) const {
  // The vector converts to a span without a copy.
  return set_misc_data(item.kind(), item.data());
}

common::Result<file_io::RegularFile, AcquisitionError> Acquisition::open_misc_data(MiscDataKind kind) const {
  auto directory = location_.directory();
  if (!directory.ok()) return common::Err{misc_data_read_error(directory.error())};
  auto file = file_io::open_regular(*directory, kind.to_string());
  if (!file.ok()) return common::Err{misc_data_read_error(file.error())};
  return std::move(file).value();
}

common::Result<file_io::Replacement, AcquisitionError> Acquisition::replace_misc_data(MiscDataKind kind) const {
  auto directory = location_.directory();
  // A write maps every failure to WriteError, a missing directory included, unless resources ran
  // short.
  if (!directory.ok()) return common::Err{write_error(directory.error())};
  auto replacement = file_io::Replacement::begin(*directory, std::string(kind.to_string()));
  if (!replacement.ok()) return common::Err{write_error(replacement.error())};
  return std::move(replacement).value();
}

common::Status<AcquisitionError> Acquisition::set_misc_data(MiscDataKind kind,
                                                            std::span<const std::uint8_t> bytes) const {
  auto directory = location_.directory();
  if (!directory.ok()) return common::Err{write_error(directory.error())};
  // The whole item is replaced in one call from the bytes given.
  auto written = file_io::replace_file(*directory, std::string(kind.to_string()), bytes);
  if (!written.ok()) return common::Err{write_error(written.error())};
  return {};
}

}  // namespace velloc::acquisition
