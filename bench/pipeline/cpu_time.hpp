// Where the CPU time of a load point goes: the pipeline's threads apart from the
// bench's own thread (which starts the sender, polls the drain and verifies) and
// from the sender process; and their page faults, split the same way.
//
//   const CpuShares before = cpu_shares();   // on the bench's own thread
//   ...
//   const CpuShares spent = cpu_shares() - before;   // spent.pipeline, spent.bench
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace pipeline_load {

struct CpuShares {
  // Every other thread of this process, the ones that ended meanwhile included:
  // the io threads, the blocking pool and the writer threads.
  double pipeline = 0;
  // The calling thread.
  double bench = 0;
  // The pipeline's threads that are alive now, by thread name; the io and pool
  // threads carry the process's own name. A breakdown only: a thread that
  // ended is missing here.
  std::map<std::string, double> by_name;
  // Minor page faults (first touches of pages the kernel hands out afresh), of
  // the same threads. On a virtual machine each one costs many microseconds:
  // where buffers come back from the kernel new, this is where the time goes.
  std::uint64_t pipeline_faults = 0;
  std::map<std::string, std::uint64_t> faults_by_name;

  CpuShares operator-(const CpuShares& before) const;
};

// CPU seconds so far, split as above. Call it on the bench's own thread.
CpuShares cpu_shares();

// CPU seconds of this process's children that have been waited for.
double children_cpu_seconds();

}  // namespace pipeline_load
