// The identifiers of worker requests: one counter for the whole process, shared
// by every worker, so the identifiers one worker sees grow but have gaps.
#pragma once

#include <cstdint>

namespace kestrova_srv::workers {

using RequestId = std::uint64_t;

// The next identifier; the first of the process is 0.
RequestId next_request_id();

}  // namespace kestrova_srv::workers
