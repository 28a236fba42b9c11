// A stand-in for the D3XX driver library: the entry points the link layer looks
// up, over a scripted device table, plus control functions for the tests.
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Node {
  std::uint32_t Flags;
  std::uint32_t Type;
  std::uint32_t ID;
  std::uint32_t LocId;
  char SerialNumber[16];
  char Description[32];
  void* ftHandle;
};

struct State {
  std::mutex mutex;
  std::vector<Node> devices;
  std::string calls;
  std::string calls_copy;    // what fake_d3xx_calls last returned
  std::uint64_t closes = 0;  // never reset: closes may land after a test's end
  std::string failing;       // ";name;" entries that fail
  std::vector<std::uint8_t> read_data;
  std::deque<std::vector<std::uint8_t>> reads;  // one per read, served before read_data
  std::uint32_t read_status = 0;                // what every read returns when not 0
  std::uint32_t write_limit = 0xFFFFFFFF;
};

State& state() {
  static State s;
  return s;
}

void note(const std::string& call) { state().calls += call + ";"; }

bool fails(const char* name) { return state().failing.find(std::string(";") + name + ";") != std::string::npos; }

}  // namespace

extern "C" {

// --- control ---

void fake_d3xx_reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.devices.clear();
  s.calls.clear();
  s.failing.clear();
  s.read_data.clear();
  s.reads.clear();
  s.read_status = 0;
  s.write_limit = 0xFFFFFFFF;
}

// The fields are copied byte for byte, so tests can give invalid text.
void fake_d3xx_add_device(const char* serial, std::size_t serial_len, const char* description,
                          std::size_t description_len, void* handle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Node node{};
  std::memcpy(node.SerialNumber, serial, serial_len < 16 ? serial_len : 16);
  std::memcpy(node.Description, description, description_len < 32 ? description_len : 32);
  node.ftHandle = handle;
  s.devices.push_back(node);
}

void fake_d3xx_fail(const char* name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.failing += std::string(";") + name + ";";
}

void fake_d3xx_set_read_data(const std::uint8_t* data, std::size_t size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.read_data.assign(data, data + size);
}

// The bytes of one later read, after those queued before.
void fake_d3xx_push_read(const std::uint8_t* data, std::size_t size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.reads.emplace_back(data, data + size);
}

void fake_d3xx_set_read_status(std::uint32_t status) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.read_status = status;
}

// A copy, since closes come from the blocking pool while a test reads; valid
// until the next call (tests ask from one thread). Not thread_local: a library
// with thread-local objects that is unloaded before the process ends leaves the
// leak checker's thread scan reading freed thread-local storage.
const char* fake_d3xx_calls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls_copy = s.calls;
  return s.calls_copy.c_str();
}

std::uint64_t fake_d3xx_closes() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.closes;
}

// --- the library's entry points ---

std::uint32_t FT_CreateDeviceInfoList(std::uint32_t* count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_CreateDeviceInfoList");
  if (fails("FT_CreateDeviceInfoList")) return 32;
  *count = static_cast<std::uint32_t>(s.devices.size());
  return 0;
}

// Like a driver that trusts the count it reported: it writes every device.
std::uint32_t FT_GetDeviceInfoList(Node* list, std::uint32_t* count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_GetDeviceInfoList(" + std::to_string(*count) + ")");
  if (fails("FT_GetDeviceInfoList")) return 32;
  for (std::size_t i = 0; i < s.devices.size(); ++i) list[i] = s.devices[i];
  *count = static_cast<std::uint32_t>(s.devices.size());
  return 0;
}

std::uint32_t FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type, std::uint32_t* id,
                                     std::uint32_t* loc_id, void* serial, void* description, void** handle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_GetDeviceInfoDetail(" + std::to_string(index) + ")");
  if (fails("FT_GetDeviceInfoDetail") || index >= s.devices.size()) return 32;
  const Node& node = s.devices[index];
  *flags = node.Flags;
  *type = node.Type;
  *id = node.ID;
  *loc_id = node.LocId;
  std::memcpy(serial, node.SerialNumber, 16);
  std::memcpy(description, node.Description, 32);
  *handle = node.ftHandle;
  return 0;
}

std::uint32_t FT_WritePipeEx(void*, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t* transferred, void* overlapped) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_WritePipeEx(" + std::to_string(pipe) + "," + std::string(reinterpret_cast<char*>(buffer), length) +
       (overlapped == nullptr ? ",null)" : ",overlapped)"));
  if (fails("FT_WritePipeEx")) return 19;
  *transferred = length < s.write_limit ? length : s.write_limit;
  return 0;
}

std::uint32_t FT_ReadPipe(void*, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* transferred, void*) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_ReadPipe(" + std::to_string(pipe) + ")");
  if (fails("FT_ReadPipe")) return 19;
  if (s.read_status != 0) return s.read_status;
  if (!s.reads.empty()) {
    std::vector<std::uint8_t> read = std::move(s.reads.front());
    s.reads.pop_front();
    *transferred = length < read.size() ? length : static_cast<std::uint32_t>(read.size());
    if (*transferred > 0) std::memcpy(buffer, read.data(), *transferred);
    return 0;
  }
  std::uint32_t n = length < s.read_data.size() ? length : static_cast<std::uint32_t>(s.read_data.size());
  if (n > 0) std::memcpy(buffer, s.read_data.data(), n);  // an empty read may have no data pointer
  s.read_data.erase(s.read_data.begin(), s.read_data.begin() + n);
  *transferred = n;
  return 0;
}

std::uint32_t FT_SetPipeTimeout(void*, std::uint8_t pipe, std::uint32_t timeout_ms) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_SetPipeTimeout(" + std::to_string(pipe) + "," + std::to_string(timeout_ms) + ")");
  if (fails(pipe == 0x02 ? "FT_SetPipeTimeout02" : "FT_SetPipeTimeout82")) return 19;
  return 0;
}

std::uint32_t FT_AbortPipe(void*, std::uint8_t pipe) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_AbortPipe(" + std::to_string(pipe) + ")");
  return 0;
}

std::uint32_t FT_Close(void*) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  note("FT_Close");
  ++s.closes;
  return 0;
}

}  // extern "C"
