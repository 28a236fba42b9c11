// One load point of the board-to-disk pipeline: the real worker set in this
// process, a sender process streaming self-checking events over loopback UDP at
// a paced rate, then the chunk files read back and checked.
//
//   PointPlan plan{.event_size = 1024, .bytes_per_second = 20e6, .seconds = 2, .sender = path};
//   PointResult r = run_point(plan);   // r.verdict.missing, r.kernel_drops, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/pipeline/verifier.hpp"

namespace pipeline_load {

struct PointPlan {
  std::size_t event_size = 1024;
  double bytes_per_second = 10e6;  // the stream's bytes, without the datagram headers
  double seconds = 2;
  std::size_t datagram_payload = 1456;  // stream bytes per datagram, after its 16-byte header
  std::filesystem::path sender;         // the pipeline_sender executable
  // CPUs that this process (the server side) runs on for the point; empty: all.
  // The sender then runs on the others.
  std::vector<int> server_cpus;
  int io_threads = 4;
  // Where the acquisition is written; a temporary directory when empty.
  std::filesystem::path directory;
};

struct PointResult {
  Verdict verdict;
  double send_seconds = 0;  // as the sender measured it
  double sent_bytes = 0;
  double store_seconds = 0;  // from the first datagram to the last event stored
  double stored_events_per_second = 0;
  // CPU time while the stream ran and drained, of the pipeline's threads (every
  // thread of this process but the bench's own), of the bench's own thread (the
  // drain's polling of the chunk files) and of the sender process.
  double server_cpu_seconds = 0;
  double bench_cpu_seconds = 0;
  double sender_cpu_seconds = 0;
  // The pipeline's time by thread name (threads alive at the end only).
  std::map<std::string, double> server_cpu_by_thread;
  // Their minor page faults over the same time, in all and by thread name.
  std::uint64_t server_page_faults = 0;
  std::map<std::string, std::uint64_t> server_faults_by_thread;
  std::optional<std::uint64_t> socket_drops;  // the kernel's count for the link's socket
  std::uint64_t rcvbuf_errors = 0;            // machine-wide, during the point
  std::uint64_t in_errors = 0;
  std::size_t peak_raw_depth = 0;     // chunks queued before the packager
  std::size_t peak_events_depth = 0;  // event batches queued before the writer
  std::uint64_t channel_drops = 0;    // items dropped at a channel's byte cap
  std::uint64_t peak_rss_bytes = 0;
  std::string error;  // the point could not be run
};

PointResult run_point(const PointPlan& plan);

// The CPU seconds the pipeline's threads spend over `seconds` while the worker set sits
// idle with a UDP link (to a board that sends nothing), a data format and an
// output chosen; the error text when it could not be set up.
struct IdleResult {
  double cpu_seconds = 0;
  std::string error;
};

IdleResult run_idle(double seconds, int io_threads = 4);

// The sender's own ceiling in stream bytes per second: `bytes` of events of
// `plan.event_size` sent unpaced, in datagrams of `plan.datagram_payload`, to a
// socket that nobody reads (the kernel drops what does not fit), so that no
// receiver slows it. 0 when the sender failed.
double sender_ceiling(const PointPlan& plan, double bytes = 1e9);

}  // namespace pipeline_load
