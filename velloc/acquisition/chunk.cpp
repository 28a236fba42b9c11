/*
 * Builds and recognises chunk file names, finds the chunk number a writer may open next, and packs
 * the fixed little-endian ".bin" header and ".idx" entries. The search in `first_free_chunk` walks
 * upward from `from` and asks about both files of each pair. A pair whose presence cannot be told
 * ends the search with InvalidPath, and a pair with no data in either file is the answer. A pair
 * holding data is passed over only when a reader can open it and count its index entries.
 */
#include "velloc/acquisition/chunk.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace velloc::acquisition::chunk {

namespace {

// Low byte first: 0x1234 is stored as 0x34, 0x12.
void put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
  return v;
}

// Unknown is neither free nor taken; `first_free_chunk` turns it into an error before this is
// asked.
bool is_free(io::Presence p) { return p == io::Presence::Missing || p == io::Presence::EmptyFile; }

constexpr std::string_view kBinExtension = ".bin";
constexpr std::string_view kIdxExtension = ".idx";

std::string numbered(std::size_t chunk, std::string_view extension) {
  return std::to_string(chunk).append(extension);
}

// Whether readers walking the chunks go on past this pair: it opens and its
// event count can be read.
bool readers_pass(const Directory& directory, std::size_t chunk) {
  auto reader = ReadChunkFile::open_with_index(directory, chunk);
  return reader.ok() && reader->len().ok();
}

}  // namespace

std::string bin_name(std::size_t chunk) { return numbered(chunk, kBinExtension); }
std::string idx_name(std::size_t chunk) { return numbered(chunk, kIdxExtension); }

bool is_chunk_file_name(std::string_view name) {
  if (!name.ends_with(kBinExtension) && !name.ends_with(kIdxExtension)) return false;
  // Both extensions are four characters long, so cutting the ".bin" length also strips ".idx":
  // "12.idx" gives "12".
  const std::string_view number = name.substr(0, name.size() - kBinExtension.size());
  std::size_t chunk = 0;
  // An empty number (".bin") or a leading sign is an error, and a value too large for size_t gives
  // result_out_of_range.
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), chunk);
  // What `numbered` writes, and nothing else: digits alone, without a leading zero.
  return error == std::errc() && end == number.data() + number.size() && numbered(chunk, {}) == number;
}

std::filesystem::path bin_path(const std::filesystem::path& directory, std::size_t chunk) {
  return directory / bin_name(chunk);
}

std::filesystem::path idx_path(const std::filesystem::path& directory, std::size_t chunk) {
  return directory / idx_name(chunk);
}

// A location whose directory cannot be opened is reported as InvalidPath, like an unknown presence
// below.
common::Result<std::size_t, AcquisitionError> first_free_chunk(const Location& location, std::size_t from) {
  const auto directory = location.directory();
  if (!directory.ok()) return common::Err{AcquisitionError(AcquisitionError::Kind::InvalidPath)};
  return first_free_chunk(*directory, from);
}

common::Result<std::size_t, AcquisitionError> first_free_chunk(const Directory& directory, std::size_t from) {
  // The loop ends only by returning. With pairs 0 and 1 readable and 2 missing from `from` = 0, it
  // returns 2.
  for (std::size_t chunk = from;; ++chunk) {
    const io::Presence bin = io::presence(directory, bin_name(chunk));
    const io::Presence idx = io::presence(directory, idx_name(chunk));
    if (bin == io::Presence::Unknown || idx == io::Presence::Unknown)
      return common::Err{AcquisitionError(AcquisitionError::Kind::InvalidPath)};
    if (is_free(bin) && is_free(idx)) return chunk;
    // Readers stop at this pair, so a chunk stored past it would never be read; failing keeps the
    // writer from storing there.
    if (!readers_pass(directory, chunk))
      return common::Err{AcquisitionError::access("chunk " + std::to_string(chunk) +
                                                  " is neither free nor readable: readers end there")};
  }
}

// Bytes 0–1 hold the version, 2–3 the reserved field and 4–7 the metadata length, all
// little-endian.
std::array<std::uint8_t, MetadataSectorHeader::kSize> MetadataSectorHeader::to_bytes() const {
  std::array<std::uint8_t, kSize> out{};
  put_u16(out.data(), version);
  put_u16(out.data() + 2, _reserved);
  put_u32(out.data() + 4, metadata_sector_length);
  return out;
}

MetadataSectorHeader MetadataSectorHeader::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  return {get_u16(bytes.data()), get_u16(bytes.data() + 2), get_u32(bytes.data() + 4)};
}

// `out` needs IndexEntry::kSize bytes: the offset goes first, then the length.
void IndexEntry::encode(std::uint8_t* out) const {
  put_u32(out, offset);
  put_u32(out + 4, length);
}

IndexEntry IndexEntry::decode(const std::uint8_t* in) { return {get_u32(in), get_u32(in + 4)}; }

}  // namespace velloc::acquisition::chunk
