// Test helpers: gzip compression of hand-made content, bytes from string literals.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velloc::calibration::testing {

// Copies each char of s into a byte, keeping embedded NULs because the view carries its own size.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// 16 + MAX_WBITS asks zlib for a gzip wrapper. The output is sized from deflateBound plus a margin
// so that one Z_FINISH call can end the stream; any result other than Z_STREAM_END throws.
inline std::vector<std::uint8_t> gzip_compress(std::string_view content) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::vector<std::uint8_t> out(deflateBound(&z, content.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  return out;
}

}  // namespace velloc::calibration::testing
