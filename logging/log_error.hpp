// Why logging could not be set up. The display texts are fixed phrases; the
// file-system error behind InvalidDirectory is kept for diagnostics only.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace logging {

struct Error {
  enum class Kind : std::uint8_t { AlreadyInstalled, InvalidDirectory, NoDefaultDirectory };

  Kind kind;
  std::error_code io;  // only InvalidDirectory carries one

  Error(Kind k) : kind(k) {}
  Error(Kind k, std::error_code ec) : kind(k), io(ec) {}
  static Error invalid_directory(std::error_code ec) { return {Kind::InvalidDirectory, ec}; }

  std::string_view display() const;
  bool operator==(const Error&) const = default;
};

}  // namespace logging
