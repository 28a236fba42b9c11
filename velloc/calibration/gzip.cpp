#include "velloc/calibration/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace velloc::calibration::gzip {
namespace {

// zlib counts buffer sizes in `uInt`; larger buffers are handed over in slices.
constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();
constexpr std::size_t kInitialOutput = std::size_t{64} << 10;
constexpr std::size_t kMaxRatio = 1032;

common::Err<MiscDataError> failure(std::string text) {
  return common::Err{MiscDataError::serialization("gzip: " + text)};
}

common::Err<MiscDataError> too_large(std::size_t max_size) {
  return failure("decompressed content exceeds " + std::to_string(max_size) + " bytes");
}

class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ready() const { return ready_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// The size the last member's trailer announces (modulo 2^32): room made for it
// at once saves growing the output step by step; the capacity still bounds it,
// and a false figure only costs the growing it would have saved.
std::size_t size_hint(Bytes compressed) {
  if (compressed.size() < 18) return 0;
  std::size_t v = 0;
  for (std::size_t i = compressed.size(); i-- > compressed.size() - 4;) v = (v << 8) | compressed[i];
  // Deflate expands at most about 1032 times.
  return std::min(v + 1, compressed.size() * kMaxRatio);
}

}  // namespace

common::Result<Buffer, MiscDataError> decompress(Bytes compressed, std::size_t max_size) {
  if (compressed.empty()) return failure("empty input is not a gzip stream");
  Inflater inflater;
  if (!inflater.ready()) return failure("cannot start the decompressor");
  z_stream& z = inflater.stream();

  // One byte beyond the limit tells content of exactly `max_size` bytes from more.
  const std::size_t capacity = max_size + 1;
  const std::size_t wanted = std::max({kInitialOutput, compressed.size() * 4, size_hint(compressed)});
  Buffer out(std::min(capacity, wanted));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  for (;;) {
    if (out_pos == out.size()) {
      if (out.size() >= capacity) return too_large(max_size);
      out.resize(std::min(capacity, out.size() * 2));
    }
    z.next_in = const_cast<Bytef*>(compressed.data() + in_pos);
    z.avail_in = static_cast<uInt>(std::min(kMaxSlice, compressed.size() - in_pos));
    z.next_out = out.data() + out_pos;
    z.avail_out = static_cast<uInt>(std::min(kMaxSlice, out.size() - out_pos));
    const int rc = inflate(&z, Z_NO_FLUSH);
    in_pos = static_cast<std::size_t>(z.next_in - compressed.data());
    out_pos = static_cast<std::size_t>(z.next_out - out.data());

    if (rc == Z_STREAM_END) {
      if (in_pos == compressed.size()) break;
      if (inflateReset(&z) != Z_OK) return failure("cannot restart the decompressor");
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && out_pos == out.size()) continue;
    if (rc == Z_BUF_ERROR && in_pos == compressed.size()) return failure("the compressed stream is truncated");
    return failure(z.msg != nullptr ? z.msg : "invalid compressed stream");
  }
  if (out_pos > max_size) return too_large(max_size);
  out.resize(out_pos);
  return out;
}

}  // namespace velloc::calibration::gzip
