// A scripted D2XX driver: records every call, fails the calls it is told to,
// and serves a device list and read data from memory.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connection/d2xx_driver.hpp"
#include "runtime/blocking_pool.hpp"

namespace kestrova_srv::connection::testing {

using namespace d2xx;

// Tests fill the public fields before the code under test calls the driver. Every override first
// records its call through note(), so calls() lists them in order, and a name in `failing` makes
// that call return an error instead of doing its work.
class FakeD2xxDriver final : public D2xxDriver {
 public:
  // One entry of the list served by FT_CreateDeviceInfoList and FT_GetDeviceInfoList; its serial
  // is also the only kind FT_OpenEx accepts.
  struct Device {
    std::string serial;
    std::string description;
    std::uint32_t flags = 0;
    std::uint32_t type = FT_DEVICE_232R;
    std::uint32_t id = 0x04036001;
  };

  // --- script ---
  std::vector<Device> devices;
  // Matched by call name alone, not by arguments: "FT_Read" makes every read fail until it is
  // removed.
  std::set<std::string> failing;  // call names that return an error
  // FT_Write reports min(length, write_limit) bytes written, so a limit below the length gives a
  // short write; the default cuts none.
  std::uint32_t write_limit = UINT32_MAX;
  // FT_GetDeviceInfo copies at most 64 bytes of this into the caller's description.
  std::string info_description = "Board";
  // Checked after the read is recorded and before it waits, so a read already held does not see
  // it.
  std::atomic<bool> gone = false;  // reads report the device unplugged

  // Bytes queue in order; each FT_Read takes from the front as many as its length allows.
  void add_read_data(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
  // Reads wait inside the driver until released, as a read waits for its
  // time-out; once this returns, a read in progress is one that waits.
  void hold_reads() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The flag is cleared under the lock before notifying, so a reader woken in cv_.wait sees it
  // false; notify_all frees every held read at once.
  void release_reads() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Atomic, so read without the mutex; true only while FT_Read sits in its wait.
  bool read_in_progress() const { return reading_; }
  // The bytes added and not read yet.
  std::size_t unread() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Goes up on each FT_OpenEx that finds its serial and down on each FT_Close.
  int open_handles() const { return open_; }

  // Where each close ran: on a thread of the blocking pool, and whether a read
  // was still in progress then.
  struct Close {
    bool on_pool;
    bool under_read;
    bool operator==(const Close&) const = default;
  };
  std::vector<Close> closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

  // --- driver ---
  FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override {
    if (note("FT_CreateDeviceInfoList", "")) return FT_IO_ERROR;
    *count = static_cast<std::uint32_t>(devices.size());
    return FT_OK;
  }
  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) override {
    // The recorded argument is the capacity the caller passed in *count, not the number of
    // devices.
    if (note("FT_GetDeviceInfoList", std::to_string(*count))) return FT_IO_ERROR;
    // Example: capacity 2 with 3 devices fills 2 nodes and sets *count to 2.
    std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(devices.size()));
    for (std::uint32_t i = 0; i < n; ++i) {
      // Zero-initialised, so the bytes after each copied string stay zero; serials past 15 bytes
      // and descriptions past 63 are cut.
      FT_DEVICE_LIST_INFO_NODE node{};
      node.Flags = devices[i].flags;
      node.Type = devices[i].type;
      node.ID = devices[i].id;
      std::memcpy(node.SerialNumber, devices[i].serial.data(), std::min<std::size_t>(15, devices[i].serial.size()));
      std::memcpy(node.Description, devices[i].description.data(),
                  std::min<std::size_t>(63, devices[i].description.size()));
      list[i] = node;
    }
    *count = n;
    return FT_OK;
  }
  FT_STATUS FT_OpenEx(const char* serial, std::uint32_t flags, FT_HANDLE* handle) override {
    // A scripted failure returns FT_DEVICE_NOT_FOUND, the same status as an unknown serial.
    if (note("FT_OpenEx", fmt::format("{},{}", serial, flags))) return FT_DEVICE_NOT_FOUND;
    bool known = std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.serial == serial; });
    if (!known) return FT_DEVICE_NOT_FOUND;
    ++open_;
    *handle = &open_;
    return FT_OK;
  }
  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE, std::uint8_t bits, std::uint8_t stop, std::uint8_t parity) override {
    return status(note("FT_SetDataCharacteristics", fmt::format("{},{},{}", bits, stop, parity)));
  }
  FT_STATUS FT_SetBaudRate(FT_HANDLE, std::uint32_t baud) override {
    return status(note("FT_SetBaudRate", std::to_string(baud)));
  }
  FT_STATUS FT_SetTimeouts(FT_HANDLE, std::uint32_t read_ms, std::uint32_t write_ms) override {
    return status(note("FT_SetTimeouts", fmt::format("{},{}", read_ms, write_ms)));
  }
  FT_STATUS FT_SetFlowControl(FT_HANDLE, std::uint16_t mode, std::uint8_t xon, std::uint8_t xoff) override {
    return status(note("FT_SetFlowControl", fmt::format("{:#06x},{},{}", mode, xon, xoff)));
  }
  FT_STATUS FT_Purge(FT_HANDLE, std::uint32_t mask) override { return status(note("FT_Purge", std::to_string(mask))); }
  FT_STATUS FT_Write(FT_HANDLE, const void* data, std::uint32_t length, std::uint32_t* written) override {
    // The recorded argument is the bytes themselves, so calls() shows exactly what was sent.
    if (note("FT_Write", std::string(static_cast<const char*>(data), length))) return FT_IO_ERROR;
    *written = std::min(length, write_limit);
    return FT_OK;
  }
  FT_STATUS FT_Read(FT_HANDLE, void* buffer, std::uint32_t length, std::uint32_t* read) override {
    if (note("FT_Read", std::to_string(length))) return FT_IO_ERROR;
    if (gone) return FT_DEVICE_NOT_FOUND;
    std::unique_lock lock(mutex_);
    // Set under the lock, so once hold_reads() has returned and this is true, the read is waiting
    // and copies nothing until release_reads().
    reading_ = true;
    cv_.wait(lock, [&] { return !held_; });
    reading_ = false;
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, pending_.size()));
    std::copy_n(pending_.begin(), n, static_cast<char*>(buffer));
    // Example: with 5 bytes pending and length 3, the read returns the first 3 and leaves 2 for
    // unread(); with none pending it returns FT_OK and *read = 0.
    pending_.erase(pending_.begin(), pending_.begin() + n);
    *read = n;  // what arrived before the read time-out
    return FT_OK;
  }
  FT_STATUS FT_GetDeviceInfo(FT_HANDLE, std::uint32_t* type, std::uint32_t* id, char* serial, char* description,
                             void*) override {
    if (note("FT_GetDeviceInfo", "")) return FT_IO_ERROR;
    *type = FT_DEVICE_232R;
    *id = 0x04036001;
    std::memcpy(description, info_description.data(), std::min<std::size_t>(64, info_description.size()));
    // The serial comes back empty whatever was opened.
    serial[0] = '\0';
    return FT_OK;
  }
  FT_STATUS FT_Close(FT_HANDLE) override {
    // The result of note is ignored: a close is recorded but always succeeds and always lowers the
    // open count.
    note("FT_Close", "");
    {
      std::lock_guard lock(mutex_);
      // Whether this thread belongs to the blocking pool, and whether a read was waiting at that
      // moment, as closes() reports them.
      closes_.push_back({runtime::blocking_pool().get_executor().running_in_this_thread(), reading_});
    }
    --open_;
    return FT_OK;
  }

 private:
  // Records the call; true when it is scripted to fail.
  bool note(const std::string& name, const std::string& args) {
    std::lock_guard lock(mutex_);
    // Calls without arguments are stored as the bare name, others as name(args), e.g.
    // FT_SetBaudRate(9600).
    calls_.push_back(args.empty() ? name : name + "(" + args + ")");
    return failing.count(name) != 0;
  }
  static FT_STATUS status(bool failed) { return failed ? FT_IO_ERROR : FT_OK; }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<Close> closes_;
  std::deque<char> pending_;
  // True between hold_reads() and release_reads(); guarded by mutex_ and tested by the predicate
  // cv_ waits on.
  bool held_ = false;
  std::atomic<bool> reading_ = false;
  std::atomic<int> open_ = 0;
};

}  // namespace kestrova_srv::connection::testing
