/*
 * Runs one load point: it spawns the sender, reads its port, builds the worker set in this process
 * and links it to the sender. It then sets the packager's stop words and output, sends "go", and
 * waits for the stored count to settle. CPU shares, kernel UDP counters, peak RSS and channel
 * stats are sampled around the stream. The set is stopped and its threads joined before the chunk
 * files are verified against the count sent. run_idle and sender_ceiling reuse the same pieces,
 * with a silent loopback socket standing in for the board or for the receiver.
 */
#include "bench/pipeline/load_point.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/pipeline/cpu_time.hpp"
#include "bench/pipeline/event_stream.hpp"
#include "bench/pipeline/kernel_udp.hpp"
#include "runtime/thread_registry.hpp"
#include "testsupport/io_threads.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "workers/tests/set_tasks.hpp"
#include "workers/workers.hpp"

// Passed to posix_spawn so the sender inherits this process's environment.
extern char** environ;

namespace pipeline_load {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using kestrova_srv::workers::Workers;
using kestrova_srv::workers::testing::run_set;
using kestrova_srv::workers::testing::stop_set;
using namespace std::chrono_literals;

// Bounds the wait for the set's run task and for the thread joins at teardown.
constexpr auto kRequestPatience = 10s;
// The pipeline counts as drained once nothing has been queued and the stored
// count has not moved for this long.
constexpr auto kSettled = 2s;
// Its parse result is taken with value() in run_idle and run_point, so this text must parse as
// Metadata.
constexpr const char* kMetadata =
    "params:\n  model: quenmarv3\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n";
constexpr const char* kAcquisitionName = "load";

// Every thread of this process on `cpus` (or back on `all`); threads made later
// inherit the mask of the thread that makes them.
void pin_process(const cpu_set_t& cpus) {
  // Affinity is set per thread, so each task listed under /proc/self/task is set one by one.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_setaffinity(tid, sizeof cpus, &cpus);
  }
}

// Saves the calling thread's mask and restores it to every thread alive at destruction. An empty
// list leaves all masks as they were and restores nothing.
class ProcessPin {
 public:
  explicit ProcessPin(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    // Pid 0 is the calling thread, so its mask is the one restored later.
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    pin_process(set);
    active_ = true;
  }
  ~ProcessPin() {
    if (active_) pin_process(before_);
  }
  ProcessPin(const ProcessPin&) = delete;
  ProcessPin& operator=(const ProcessPin&) = delete;

 private:
  cpu_set_t before_{};
  bool active_ = false;
};

// The online CPUs that are not in `taken`, as "2,3,5".
std::string other_cpus(const std::vector<int>& taken) {
  std::string out;
  const int count = static_cast<int>(std::thread::hardware_concurrency());
  // CPUs are taken as 0 up to hardware_concurrency minus one; with 4 CPUs and taken {0,1} the
  // result is "2,3".
  for (int cpu = 0; cpu < count; ++cpu) {
    if (std::find(taken.begin(), taken.end(), cpu) != taken.end()) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
  }
  return out;
}

// The sender process, talked to over its standard input and output.
class Sender {
 public:
  // Both pipes are close-on-exec, so only the ends duplicated onto stdin and stdout reach the
  // child. On any failure pid_ stays -1 and the streams stay null, which running() reports as
  // false.
  Sender(const fs::path& program, const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into `all`, which stays alive across the posix_spawn call.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's pipe ends were already closed above, so the parent sees end-of-file once the
    // child exits.
    if (spawned != 0) {
      pid_ = -1;
      ::close(to_child[1]);
      ::close(from_child[0]);
      return;
    }
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  // Closing in_ gives the child end-of-file on its stdin. A child not reaped by finished is killed
  // and waited for, so no zombie is left.
  ~Sender() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      if (!reaped_) ::kill(pid_, SIGKILL);
      int status = 0;
      if (!reaped_) ::waitpid(pid_, &status, 0);
    }
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool running() const { return out_ != nullptr && in_ != nullptr; }

  std::optional<std::uint16_t> port() {
    unsigned port = 0;
    // Blocks until the sender prints its "port <n>" line; the leading space skips any whitespace
    // before it.
    if (std::fscanf(out_, " port %u", &port) != 1) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }
  bool go(std::uint16_t receiver_port) {
    // in_ is a buffered stdio stream, so without the flush the command would sit in the buffer
    // while the child waits for it.
    return std::fprintf(in_, "go %u\n", static_cast<unsigned>(receiver_port)) > 0 && std::fflush(in_) == 0;
  }
  // Waits for the end of the stream: the events and seconds sent.
  bool finished(std::uint64_t& events, double& seconds) {
    unsigned long long count = 0, bytes = 0;
    // Parses "sent <events> <bytes> <seconds>"; the bytes are dropped, and events is set to 0 when
    // the line does not parse.
    const bool read = std::fscanf(out_, " sent %llu %llu %lf", &count, &bytes, &seconds) == 3;
    events = count;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the pid as reaped so the destructor neither kills nor waits on it again.
    reaped_ = true;
    // Success needs both the parsed line and a zero exit status.
    return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Sets VmHWM back to the resident size now, so the peak is the point's.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t peak_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::uint64_t stored_count(const velloc::acquisition::Acquisition& acq) {
  auto count = acq.len();
  // A failing len() counts as nothing stored.
  return count.ok() ? *count : 0;
}

// receiver is set on success; otherwise error holds the reason.
struct Setup {
  std::optional<udp::endpoint> receiver;
  std::string error;
};

// Links the set to the sender, sets the data format and chooses the output.
Setup set_up(testsupport::IoThreads& rt, const Workers& workers, std::uint16_t sender_port) {
  const auto loopback = asio::ip::address_v4::loopback();
  auto connected =
      rt.run(workers.connection_worker().connect_udp(udp::endpoint(loopback, sender_port), udp::endpoint(loopback, 0)));
  // Two levels fail separately: running the request, and the call's own result.
  if (!connected.ok() || !connected->ok()) return {std::nullopt, "connecting the UDP link failed"};
  auto link = rt.run(workers.connection_worker().connection());
  if (!link.ok() || !link->has_value() || (**link).udp() == nullptr) return {std::nullopt, "no UDP link"};
  const udp::endpoint receiver = (**link).udp()->get()->local_endpoint();
  const kestrova_srv::workers::packager::PackagerConfig config{
      "quenmarv3", {kEventStopWord.begin(), kEventStopWord.end()}, {kAnswerStopWord.begin(), kAnswerStopWord.end()}};
  auto configured = rt.run(workers.package_worker().set_configuration(config));
  if (!configured.ok()) return {std::nullopt, "setting the data format failed"};
  auto chosen = rt.run(workers.storage_worker().set_output(std::string(kAcquisitionName)));
  if (!chosen.ok() || !chosen->ok()) return {std::nullopt, "choosing the output failed"};
  return {receiver, {}};
}

// Waits until the pipeline has stored what it will store: everything sent, or
// nothing queued and nothing newly stored for a while (a batch that a stage has
// taken off its channel is still in hand there, so the quiet must outlast one).
// Returns when the last event was stored.
Clock::time_point wait_drained(const Workers& workers, const velloc::acquisition::Acquisition& acq, std::uint64_t sent,
                               Clock::duration patience) {
  // Polls every 10 ms. stored_at moves only when the stored count changes; busy_at also moves
  // while either queue is non-empty. With 1000 sent, 990 stored and both queues empty, the loop
  // ends about 2 s after the last change, and that change's time is returned.
  const auto deadline = Clock::now() + patience;
  std::uint64_t last = stored_count(acq);
  auto stored_at = Clock::now();
  auto busy_at = stored_at;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    const auto stats = workers.data_channel_stats();
    const std::uint64_t now_stored = stored_count(acq);
    const auto now = Clock::now();
    if (now_stored != last) {
      last = now_stored;
      stored_at = busy_at = now;
    }
    if (stats.raw_stream.depth != 0 || stats.events.depth != 0) busy_at = now;
    if (now_stored >= sent || now - busy_at > kSettled) break;
  }
  return stored_at;
}

// A board that never sends: a bound loopback socket, for the idle point's link.
class SilentBoard {
 public:
  // Binding port 0 lets the kernel choose the port. port_ is set only when socket, bind and
  // getsockname all succeed; the socket is never read, so datagrams sent to it queue in its buffer
  // until the kernel drops them.
  SilentBoard() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof self;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0)
      return;
    port_ = ntohs(self.sin_port);
  }
  ~SilentBoard() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentBoard(const SilentBoard&) = delete;
  SilentBoard& operator=(const SilentBoard&) = delete;

  std::optional<std::uint16_t> port() const { return port_; }

 private:
  int fd_ = -1;
  std::optional<std::uint16_t> port_;
};

}  // namespace

IdleResult run_idle(double seconds, int io_threads) {
  IdleResult result;
  testsupport::TempDir temp;
  auto metadata = velloc::acquisition::Metadata::try_from(kMetadata);
  // TempDir is declared before the set, so the directory outlives its threads.
  auto acq = velloc::acquisition::Acquisition::create(temp.path() / kAcquisitionName, std::move(metadata).value());
  const SilentBoard board;
  if (!acq.ok() || !board.port()) {
    result.error = "the idle point could not be prepared";
    return result;
  }
  auto threads = std::make_shared<kestrova_srv::runtime::ThreadRegistry>();
  testsupport::IoThreads rt{io_threads};
  const Workers workers = Workers::create(temp.path(), threads);
  auto running = rt.spawn(run_set(workers));
  const Setup setup = set_up(rt, workers, *board.port());
  if (setup.receiver) {
    std::this_thread::sleep_for(100ms);  // what the set-up itself started has settled
    const CpuShares at_start = cpu_shares();
    // Only the pipeline share over the idle span is kept; the bench thread just sleeps.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    result.cpu_seconds = (cpu_shares() - at_start).pipeline;
  } else {
    result.error = setup.error;
  }
  // The set is stopped whether or not set-up succeeded, and its threads are joined before the
  // temporary directory goes.
  rt.run(stop_set(workers));
  running.wait_for(kRequestPatience);
  threads->join_all(kRequestPatience);
  return result;
}

double sender_ceiling(const PointPlan& plan, double bytes) {
  const SilentBoard sink;
  if (!sink.port()) return 0;
  // At least one event: 1e9 bytes of 1024-byte events gives 976562 events.
  const auto events =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(bytes / static_cast<double>(plan.event_size)));
  // A rate of 1e15 B/s makes the token bucket's depth and refill far exceed any batch, so the
  // sender sends unpaced.
  Sender sender(plan.sender, {std::to_string(plan.event_size), "1e15", std::to_string(events),
                              std::to_string(plan.datagram_payload)});
  std::uint64_t sent = 0;
  double seconds = 0;
  if (!sender.running() || !sender.port() || !sender.go(*sink.port()) || !sender.finished(sent, seconds) ||
      !(seconds > 0))
    return 0;
  // Bytes per second, from the sender's own count and clock.
  return static_cast<double>(sent) * static_cast<double>(plan.event_size) / seconds;
}

PointResult run_point(const PointPlan& plan) {
  PointResult result;
  std::optional<testsupport::TempDir> temp;
  fs::path root = plan.directory;
  // With no directory given, the TempDir lives until return, past verify.
  if (root.empty()) {
    temp.emplace();
    root = temp->path();
  }
  const fs::path output = root / kAcquisitionName;
  auto metadata = velloc::acquisition::Metadata::try_from(kMetadata);
  auto acq = velloc::acquisition::Acquisition::create(output, std::move(metadata).value());
  if (!acq.ok()) {
    result.error = "creating the acquisition failed: " + acq.error().debug();
    return result;
  }

  // At 20e6 B/s for 2 s with 1024-byte events this is 39062 events (truncated), and at least 1.
  const std::uint64_t events = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(plan.bytes_per_second * plan.seconds / static_cast<double>(plan.event_size)));
  std::vector<std::string> args{std::to_string(plan.event_size), std::to_string(plan.bytes_per_second),
                                std::to_string(events), std::to_string(plan.datagram_payload)};
  // The sender gets the CPUs the server does not use.
  if (!plan.server_cpus.empty()) args.push_back(other_cpus(plan.server_cpus));
  Sender sender(plan.sender, args);
  if (!sender.running()) {
    result.error = "the sender did not start: " + plan.sender.string();
    return result;
  }
  const auto sender_port = sender.port();
  if (!sender_port) {
    result.error = "the sender named no port";
    return result;
  }

  // finished overwrites this with the sender's reported count, which verify then checks against.
  std::uint64_t sent = events;
  {
    // The pin is declared first in the block, so it is undone only after the set's threads have
    // been joined. Threads the set starts inherit the pinned mask.
    const ProcessPin pin(plan.server_cpus);
    auto threads = std::make_shared<kestrova_srv::runtime::ThreadRegistry>();
    testsupport::IoThreads rt{plan.io_threads};
    const Workers workers = Workers::create(root, threads);
    auto running = rt.spawn(run_set(workers));

    const Setup setup = set_up(rt, workers, *sender_port);
    if (setup.receiver) {
      // Machine-wide counters, so other UDP traffic during the point is counted too.
      const UdpErrors errors_before = udp_errors();
      reset_peak_rss();
      // start is taken just before "go", so store_seconds also covers the sender's start-up.
      const auto start = Clock::now();
      const CpuShares cpu_at_start = cpu_shares();
      const double children_at_start = children_cpu_seconds();
      double send_seconds = 0;
      const bool ok = sender.go(setup.receiver->port()) && sender.finished(sent, send_seconds);
      if (!ok) {
        result.error = "the sender failed";
      } else {
        // At least 10 s, else twice the planned duration: with plan.seconds = 8 the patience is 16
        // s.
        const auto patience = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(10.0, 2 * plan.seconds)));
        const auto last_stored = wait_drained(workers, *acq, sent, patience);
        result.send_seconds = send_seconds;
        result.sent_bytes = static_cast<double>(sent) * static_cast<double>(plan.event_size);
        result.store_seconds = std::chrono::duration<double>(last_stored - start).count();
        const CpuShares spent = cpu_shares() - cpu_at_start;
        result.server_cpu_seconds = spent.pipeline;
        result.bench_cpu_seconds = spent.bench;
        result.server_cpu_by_thread = spent.by_name;
        result.server_page_faults = spent.pipeline_faults;
        result.server_faults_by_thread = spent.faults_by_name;
        result.sender_cpu_seconds = children_cpu_seconds() - children_at_start;
      }
      // Read after the drain, for the receiver socket's local port.
      result.socket_drops = socket_drops(setup.receiver->port());
      const UdpErrors errors_after = udp_errors();
      result.rcvbuf_errors = errors_after.rcvbuf_errors - errors_before.rcvbuf_errors;
      result.in_errors = errors_after.in_errors - errors_before.in_errors;
      result.peak_rss_bytes = peak_rss();
      const auto stats = workers.data_channel_stats();
      result.peak_raw_depth = stats.raw_stream.peak_depth;
      result.peak_events_depth = stats.events.peak_depth;
      result.channel_drops = stats.raw_stream.dropped + stats.events.dropped;
    } else {
      result.error = setup.error;
    }
    // Stop, wait, then join, so no writer is still working when verify reads the files.
    rt.run(stop_set(workers));
    running.wait_for(kRequestPatience);
    threads->join_all(kRequestPatience);
  }
  // A point with an error is returned without verifying.
  if (!result.error.empty()) return result;

  result.verdict = verify(output, sent, plan.event_size);
  // Intact events over the time to the last store; skipped when no time was measured.
  if (result.store_seconds > 0)
    result.stored_events_per_second = static_cast<double>(result.verdict.intact) / result.store_seconds;
  return result;
}

}  // namespace pipeline_load
