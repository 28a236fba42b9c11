// The free space that the log files leave to the board's events. Each running
// server keeps a reserve on its output's file system and names it here for as
// long as it runs: several servers may run in one process, which sets logging
// up only once. The log writer heeds, on the file system its files lie on, the
// largest of the reserves kept there.
//
//   const logging::KeptFree kept(output_device, reserve);   // while the server runs
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/free_space.hpp"

namespace logging {

class KeptFree {
 public:
  // `device`: the file system of the reserve; none when it cannot be known,
  // and the reserve is then kept on whichever file system the log files lie on.
  KeptFree(std::optional<dev_t> device, common::FreeSpaceReserve reserve);
  ~KeptFree();
  KeptFree(const KeptFree&) = delete;
  KeptFree& operator=(const KeptFree&) = delete;

 private:
  std::uint64_t id_;
};

// What is kept free on the file system `device`: the larger of every reserve's
// bytes and the larger of their shares; none when no reserve is kept there.
std::optional<common::FreeSpaceReserve> kept_free_on(dev_t device);

}  // namespace logging
