#include "velloc/acquisition/acquisition.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "common/debug_text.hpp"
#include "common/utf8.hpp"
#include "logging/logging.hpp"
#include "velloc/acquisition/chunk_counts.hpp"
#include "velloc/acquisition/file_io.hpp"
#include "velloc/acquisition/log.hpp"
#include "velloc/acquisition/util.hpp"

namespace velloc::acquisition {
namespace {

constexpr std::array<std::string_view, 4> kMiscDataTexts = {
    "readout_metadata",
    "pedestals_calibration",
    "timing_calibration",
    "adc2mv_calibration",
};

// The last component of `path`, ignoring trailing separators and "." components;
// empty when there is none ("/", "", ".", "..", "a/..").
std::string_view final_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return {};
    if (!path.ends_with("/.")) break;
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == ".." ? std::string_view{} : last;
}

// One level only: the parent must exist.
common::Status<AcquisitionError> make_directory(const std::filesystem::path& root) {
  if (::mkdir(root.c_str(), 0777) == 0) return {};
  return common::Err{errno == EEXIST ? AcquisitionError::Kind::AlreadyExists : AcquisitionError::Kind::InvalidPath};
}

common::Result<Acquisition, AcquisitionError> create_files(std::filesystem::path root, const Metadata& metadata,
                                                           const logging::Span& span) {
  logging::emit(logging::Level::Debug, kLogTarget, span, "Creating acquisition: " + common::debug_path(root));
  auto text = metadata.to_yaml();
  if (!text.ok()) return common::Err{AcquisitionError::Kind::InvalidMetadata};

  KESTROVA_TRY(make_directory(root));

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  if (!file_io::replace_file(root, std::string(kMetadataFileName), {bytes, text->size()}).ok()) {
    return common::Err{AcquisitionError::Kind::CreationError};
  }
  return Acquisition::open(std::move(root));
}

}  // namespace

common::Result<MiscDataKind, MetadataError> MiscDataKind::from_str(std::string_view text) {
  for (std::size_t i = 0; i < kMiscDataTexts.size(); ++i) {
    if (kMiscDataTexts[i] == text) return MiscDataKind(static_cast<Value>(i));
  }
  return common::Err{MetadataError::Kind::InvalidName};
}

std::string_view MiscDataKind::to_string() const { return kMiscDataTexts[value_]; }

std::string_view display(NameError error) {
  switch (error) {
    case NameError::NoFinalComponent:
      return "could not get acquisition name";
    case NameError::NotUtf8:
      return "invalid acquisition name";
  }
  return "invalid acquisition name";
}

std::optional<chunk::ReadChunkFile> ReadChunks::next() {
  if (ended_) return std::nullopt;
  auto reader = chunk::ReadChunkFile::open_with_index(root_, next_);
  if (!reader.ok()) {
    ended_ = true;
    return std::nullopt;
  }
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
  if (!util::is_acquisition(root)) return common::Err{AcquisitionError::Kind::InvalidPath};
  return Acquisition(std::move(root), settle_time);
}

common::Result<Acquisition, AcquisitionError> Acquisition::open_below(std::shared_ptr<const RootDir> root,
                                                                      std::string_view name,
                                                                      std::chrono::nanoseconds settle_time) {
  auto relative = root->below(name);
  if (!relative.ok()) return common::Err{std::move(relative).error()};
  std::filesystem::path path = root->path() / *relative;
  Location location(std::move(root), std::move(relative).value());
  if (!util::is_acquisition(location)) return common::Err{AcquisitionError::Kind::InvalidPath};
  return Acquisition(std::move(path), std::move(location), settle_time);
}

common::Result<Acquisition, AcquisitionError> Acquisition::create(std::filesystem::path root,
                                                                  const Metadata& metadata) {
  const logging::Span span(kLogTarget, "create", {{"root", common::debug_path(root)}});
  auto result = create_files(std::move(root), metadata, span);
  if (!result.ok()) logging::error_event(kLogTarget, span, result.error().display());
  return result;
}

common::Result<std::string, NameError> Acquisition::name() const {
  const std::string_view name = final_component(root_.native());
  if (name.empty()) return common::Err{NameError::NoFinalComponent};
  if (!common::is_utf8(name)) return common::Err{NameError::NotUtf8};
  return std::string(name);
}

std::string Acquisition::display_name() const {
  const std::string_view name = final_component(root_.native());
  if (name.empty()) return std::string(display(NameError::NoFinalComponent));
  return common::lossy_utf8(name);
}

common::Result<std::string, AcquisitionError> Acquisition::metadata_str() const {
  auto text = file_io::read_text(location_, kMetadataFileName);
  if (!text.ok() || !common::is_utf8(*text)) return common::Err{AcquisitionError::access("failed to read metadata")};
  return std::move(text).value();
}

common::Result<Metadata, MetadataError> Acquisition::metadata() const {
  auto text = metadata_str();
  if (!text.ok()) return common::Err{MetadataError::Kind::InvalidName};
  return Metadata::try_from(std::move(text).value());
}

namespace {

AcquisitionError misc_data_read_error(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return AcquisitionError::Kind::NoSuchMiscData;
  return AcquisitionError::access(error.message());
}

}  // namespace

common::Result<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
  auto content = file_io::read_bytes(location_, kind.to_string());
  if (!content.ok()) return common::Err{misc_data_read_error(content.error())};
  return MiscData(std::move(content).value(), kind);
}

common::Result<std::string, AcquisitionError> Acquisition::misc_data_bytes(MiscDataKind kind) const {
  auto content = file_io::read_text(location_, kind.to_string());
  if (!content.ok()) return common::Err{misc_data_read_error(content.error())};
  return std::move(content).value();
}

common::Status<AcquisitionError> Acquisition::set_misc_data(const MiscData& item) const {
  return set_misc_data(item.kind(), item.data());
}

common::Result<file_io::RegularFile, AcquisitionError> Acquisition::open_misc_data(MiscDataKind kind) const {
  auto file = file_io::open_regular(location_, kind.to_string());
  if (!file.ok()) return common::Err{misc_data_read_error(file.error())};
  return std::move(file).value();
}

common::Result<file_io::Replacement, AcquisitionError> Acquisition::replace_misc_data(MiscDataKind kind) const {
  auto replacement = file_io::Replacement::begin(location_, std::string(kind.to_string()));
  if (!replacement.ok()) return common::Err{AcquisitionError::Kind::WriteError};
  return std::move(replacement).value();
}

common::Status<AcquisitionError> Acquisition::set_misc_data(MiscDataKind kind,
                                                            std::span<const std::uint8_t> bytes) const {
  if (!file_io::replace_file(location_, std::string(kind.to_string()), bytes).ok()) {
    return common::Err{AcquisitionError::Kind::WriteError};
  }
  return {};
}

}  // namespace velloc::acquisition
