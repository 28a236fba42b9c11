// Snapshots of a fixture tree standing in for /proc, /sys and /etc. The sleep
// between the two samples moves the fixture on to its second sample.
#include "system/system_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "testsupport/temp_dir.hpp"

namespace kestrova_srv::system {
namespace system_info_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Creates missing parent folders first and writes in binary mode, so the bytes land exactly as
// given, invalid ones included.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The process's stat line with the command name, CPU ticks and start ticks that matter here.
std::string process_stat(std::uint64_t utime, std::uint64_t stime, std::uint64_t start) {
  // Uses the test's own pid, because the snapshot reads the calling process's folder. The name
  // holds nested parentheses and an invalid byte; utime and stime are fields 14 and 15, and the
  // start time is field 22.
  return std::to_string(::getpid()) + " (my (odd) na\xC3) S 1 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) +
         " " + std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 200 0\n";
}

// Builds a temporary root holding the first sample of every file the snapshot reads. The sleep
// handed out by options() writes the second sample, so the sampler's two reads differ by exactly
// the ticks the tests expect.
class Fixture {
 public:
  Fixture() : paths_(SystemPaths::under(root_.path())) {
    write(paths_.proc / "stat", first_stat_);
    write(paths_.proc / "cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineTest\nmodel name\t: Test CPU @ 2.40GHz\n"
          "cpu MHz\t\t: 2400.000\n\n"
          "processor\t: 1\nvendor_id\t: GenuineTest\nmodel name\t: Test CPU @ 2.40GHz\n"
          "cpu MHz\t\t: 1800.996\n\n");
    // scaling_cur_freq is in kHz: 2401000 gives 2401 MHz, which beats cpuinfo's 2400 for cpu0.
    // cpu1 has no such file and keeps cpuinfo's 1800.996, cut to 1800.
    write(paths_.sys / "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2401000\n");
    write(pid_folder() / "stat", process_stat(10, 5, start_ticks()));
    // This Name line is not used, since the expected name comes from the stat line. VmRSS of 2048
    // kB gives 2048 * 1024 bytes of memory, and VmPeak does not count.
    write(pid_folder() / "status", "Name:\tignored\nVmPeak:\t  9999 kB\nVmRSS:\t  2048 kB\n");
    // read_bytes and write_bytes become the disk figures; rchar and wchar are not used.
    write(pid_folder() / "io", "rchar: 1\nwchar: 2\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
    // 1234.56 seconds up gives 1234 whole seconds. With the process started 50 seconds after boot,
    // its run time is 1184.
    write(paths_.proc / "uptime", "1234.56 999.00\n");
    write(paths_.proc / "meminfo",
          "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     600 kB\n"
          "SwapTotal:          0 kB\nSwapFree:           0 kB\n");
    write(paths_.proc / "net/dev",
          "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
          "    lo:     100 1 0 0 0 0 0 0      200 2 0 0 0 0 0 0\n"
          "  eth0:5000 1 0 0 0 0 0 0 6000 2 0 0 0 0 0 0\n");
    // The mount point must exist for its disk to count; the space in its name is written as \040
    // in the mounts file below.
    fs::create_directories(root_ / "mnt point");
    const std::string root = root_.path().string();
    // Of these six lines only two stay: the fake disk at 'mnt point' and the device with an
    // invalid byte. proc and tmpfs are virtual, the same device at the root was already seen, and
    // /dev/gone's mount point does not exist.
    write(paths_.proc / "mounts",
          "proc /proc proc rw 0 0\n"
          "/dev/fake\\040disk " +
              root +
              "/mnt\\040point ext4 rw 0 0\n"
              "tmpfs " +
              root +
              " tmpfs rw 0 0\n"
              "/dev/fake\\040disk " +
              root +
              " ext4 rw 0 0\n"
              "/dev/gone /no/such/mount/point ext4 rw 0 0\n"
              "/dev/\xFF"
              "bad " +
              root + " xfs rw 0 0\n");
    write(paths_.proc / "sys/kernel/osrelease", "6.1.0-test\n");
    write(paths_.proc / "sys/kernel/hostname", "bench-host\n");
    write(paths_.etc / "os-release", "PRETTY_NAME=\"Debian 12\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }

  // The clock ticks of the second sample: cpu0 half busy, cpu1 a tenth (its guest
  // time lies inside its user time), the process 40 of the 200 ticks that passed.
  void advance(std::uint64_t process_utime = 40, std::uint64_t process_stime = 15) {
    // Against the first sample, cpu0 goes from 200 busy of 1000 to 250 of 1100, which is 50
    // percent. cpu1 goes from 200 to 210 busy over 100 ticks, its guest 10 not added, which is 10
    // percent. The machine total grows by 200.
    write(paths_.proc / "stat",
          "cpu  235 0 225 1530 210 0 0 0 10 0\n"
          "cpu0 125 0 125 740 110 0 0 0 0 0\n"
          "cpu1 110 0 100 790 100 0 0 0 10 0\n");
    // Process ticks go from 10+5 = 15 to utime+stime, 55 by default, which is 40 ticks.
    write(pid_folder() / "stat", process_stat(process_utime, process_stime, start_ticks()));
  }

  SamplingOptions options(std::uint64_t utime = 40, std::uint64_t stime = 15) {
    // The sleep records the interval it was asked for and then writes the second sample instead of
    // waiting, so a snapshot costs no real time.
    return SamplingOptions{paths_, [this, utime, stime](std::chrono::nanoseconds interval) {
                             sleeps_.push_back(interval);
                             advance(utime, stime);
                           }};
  }

  // Multiplying by the system's tick rate puts the start exactly 50 seconds after boot, whatever
  // that rate is.
  static std::uint64_t start_ticks() { return 50 * static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)); }
  fs::path pid_folder() const { return paths_.proc / std::to_string(::getpid()); }
  const fs::path& root() const { return root_.path(); }
  const SystemPaths& paths() const { return paths_; }
  const std::vector<std::chrono::nanoseconds>& sleeps() const { return sleeps_; }

 private:
  testsupport::TempDir root_;
  SystemPaths paths_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  // The intr and ctxt lines check that lines not about processors are passed over.
  std::string first_stat_ =
      "cpu  200 0 200 1400 200 0 0 0 0 0\n"
      "cpu0 100 0 100 700 100 0 0 0 0 0\n"
      "cpu1 100 0 100 700 100 0 0 0 0 0\n"
      "intr 12345 0 0\nctxt 999\n";
};

TEST(SystemInfo, SnapshotOfFixtureTree) {
  Fixture fixture;
  OsTextsOnce texts;
  SystemInfo info = SystemInfo::current(fixture.options(), texts);

  EXPECT_EQ(fixture.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(200)});
  EXPECT_EQ(info.name, "Debian GNU/Linux");
  EXPECT_EQ(info.kernel_version, "6.1.0-test");
  // Built as 'Linux ', then VERSION_ID, a blank and NAME; PRETTY_NAME is not used.
  EXPECT_EQ(info.os_version, "Linux 12 Debian GNU/Linux");
  EXPECT_EQ(info.host_name, "bench-host");

  const CpuInfo cpu0{"cpu0", "Test CPU @ 2.40GHz", "GenuineTest", 50.0f, 2401};  // kernel frequency first
  const CpuInfo cpu1{"cpu1", "Test CPU @ 2.40GHz", "GenuineTest", 10.0f, 1800};  // else cpuinfo's
  EXPECT_EQ(info.cpus, (std::vector<CpuInfo>{cpu0, cpu1}));

  // Percent of one processor (40 of 100 ticks each) shared over both.
  EXPECT_EQ(info.process, (ProcessInfo{"my (odd) na\xEF\xBF\xBD", 2048 * 1024, 20.0f, 8192, 4096, 1184}));

  EXPECT_EQ(info.total_memory, 1000u * 1024);
  // Used memory is total minus available: 1000 - 600 = 400 kB.
  EXPECT_EQ(info.used_memory, 400u * 1024);
  EXPECT_EQ(info.total_swap, 0u);
  EXPECT_EQ(info.used_swap, 0u);
  EXPECT_EQ(info.up_time, 1234u);
  EXPECT_EQ(info.networks, (std::map<std::string, NetworkInfo>{{"eth0", {5000, 6000}}, {"lo", {100, 200}}}));

  // Virtual file systems, a device seen before and a mount point that is gone are left out.
  ASSERT_EQ(info.disks.size(), 2u);
  // The mount point lies inside the temporary root, so its file system is the root's and the
  // capacities match.
  const auto space = fs::space(fixture.root());
  EXPECT_EQ(info.disks[0].name, "/dev/fake disk");
  EXPECT_EQ(info.disks[0].total_space, space.capacity);
  EXPECT_GT(info.disks[0].available_space, 0u);
  EXPECT_LE(info.disks[0].available_space, info.disks[0].total_space);
  EXPECT_EQ(info.disks[1].name,
            "/dev/\xEF\xBF\xBD"
            "bad");
}

TEST(SystemInfo, ProcessBusyOnEveryProcessorShowsTheWholeMachine) {
  Fixture fixture;
  OsTextsOnce texts;
  // 200 ticks passed on two processors; the process used all of them.
  SystemInfo info = SystemInfo::current(fixture.options(200, 15), texts);
  // Ticks of 200+15, less the first 15, give 200 against 100 per processor. That is 200 percent of
  // one processor, shared over two as 100.
  EXPECT_EQ(info.process.cpu_usage, 100.0f);
}

TEST(SystemInfo, TextsAreReadOnceAndKept) {
  Fixture fixture;
  OsTextsOnce texts;
  SystemInfo first = SystemInfo::current(fixture.options(), texts);
  write(fixture.paths().proc / "sys/kernel/hostname", "renamed\n");
  write(fixture.paths().etc / "os-release", "NAME=Other\n");
  // Rewrites the second sample, so this snapshot's first read already sees it and the sleep writes
  // the same counters again.
  fixture.advance();  // a fresh pair of samples starts from these counters
  SystemInfo second = SystemInfo::current(fixture.options(), texts);
  // The same OsTextsOnce keeps the first host name and os-release texts, although the files
  // changed.
  EXPECT_EQ(second.host_name, "bench-host");
  EXPECT_EQ(second.name, first.name);
  EXPECT_EQ(second.os_version, first.os_version);
  EXPECT_EQ(second.kernel_version, first.kernel_version);

  OsTextsOnce fresh;
  SystemInfo third = SystemInfo::current(fixture.options(), fresh);
  EXPECT_EQ(third.host_name, "renamed");
  // A fresh OsTextsOnce rereads the files. With no VERSION_ID the version part is empty, which
  // leaves two blanks.
  EXPECT_EQ(third.os_version, "Linux  Other");
}

SystemInfo snapshot_of(const fs::path& root) {
  OsTextsOnce texts;
  // The sleep does nothing, so both processor reads see the same files. Each call gets its own
  // OsTextsOnce, so no texts carry over between calls.
  return SystemInfo::current(SamplingOptions{SystemPaths::under(root), [](std::chrono::nanoseconds) {}}, texts);
}

void expect_empty(const SystemInfo& info) {
  EXPECT_EQ(info.name, std::nullopt);
  EXPECT_EQ(info.kernel_version, std::nullopt);
  // os_version keeps its 'Linux ' prefix and blanks even when nothing could be read.
  EXPECT_EQ(info.os_version, "Linux  ");
  EXPECT_EQ(info.host_name, std::nullopt);
  EXPECT_TRUE(info.disks.empty());
  EXPECT_TRUE(info.cpus.empty());
  EXPECT_TRUE(info.networks.empty());
  EXPECT_EQ(info.total_memory + info.used_memory + info.total_swap + info.used_swap + info.up_time, 0u);
  EXPECT_EQ(info.process, ProcessInfo{});
}

TEST(SystemInfo, MissingFilesGiveEmptyValues) {
  testsupport::TempDir root;
  SystemInfo info = snapshot_of(root.path());
  expect_empty(info);
  ordered_json json = info.to_json();
  // Missing texts become JSON null, while an empty map and an empty list stay an empty object and
  // an empty array.
  EXPECT_EQ(json["name"], nullptr);
  EXPECT_EQ(json["networks"], ordered_json::object());
  EXPECT_EQ(json["disks"], ordered_json::array());
}

TEST(SystemInfo, MalformedFilesGiveEmptyValues) {
  testsupport::TempDir root;
  const std::string junk = "cpu x y\n((( :: \n\xFF\xFE\n-1 -2 -3\ncpu0 1\n";
  for (const char* file : {"proc/cpuinfo", "proc/uptime", "proc/meminfo", "proc/net/dev", "proc/mounts",
                           "proc/sys/kernel/osrelease/x", "etc/os-release/x"}) {
    write(root / file, junk);
  }
  fs::create_directories(root / "proc/stat");  // unreadable as a file
  // The process files hold junk too, and its io file is absent.
  write(root / "proc" / std::to_string(::getpid()) / "stat", junk);
  write(root / "proc" / std::to_string(::getpid()) / "status", junk);
  expect_empty(snapshot_of(root.path()));
}

TEST(SystemInfo, JsonKeysInFieldOrder) {
  Fixture fixture;
  OsTextsOnce texts;
  ordered_json json = SystemInfo::current(fixture.options(), texts).to_json();

  auto keys = [](const ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
  };
  using Keys = std::vector<std::string>;
  // ordered_json keeps insertion order, so these lists fix the order in which to_json adds its
  // keys.
  EXPECT_EQ(keys(json), (Keys{"name", "kernel_version", "os_version", "host_name", "disks", "cpus", "total_memory",
                              "used_memory", "total_swap", "used_swap", "networks", "process", "up_time"}));
  EXPECT_EQ(keys(json["cpus"][0]), (Keys{"name", "brand", "vendor_id", "usage", "frequency"}));
  EXPECT_EQ(keys(json["disks"][0]), (Keys{"name", "total_space", "available_space"}));
  EXPECT_EQ(keys(json["networks"]["lo"]), (Keys{"total_received", "total_transmitted"}));
  EXPECT_EQ(keys(json["process"]),
            (Keys{"name", "memory", "cpu_usage", "disk_bytes_written", "disk_bytes_read", "run_time"}));
  // A whole-number usage still prints with '.0', as 50.0.
  EXPECT_EQ(json["cpus"][0].dump(), R"({"name":"cpu0","brand":"Test CPU @ 2.40GHz","vendor_id":"GenuineTest",)"
                                    R"("usage":50.0,"frequency":2401})");
  EXPECT_EQ(json["networks"].dump(), R"({"eth0":{"total_received":5000,"total_transmitted":6000},)"
                                     R"("lo":{"total_received":100,"total_transmitted":200}})");
}

TEST(SystemInfo, RealsInShortestFormAndNonFiniteAsNull) {
  struct Case {
    float value;
    const char* text;
  };
  // Floats print in the shortest form that reads back to the same float, so 100/3 gives 33.333332
  // rather than a double's longer digits. Whole values keep '.0', and NaN or infinity become null.
  const Case cases[] = {
      {0.1f, "0.1"},
      {100.0f / 3.0f, "33.333332"},
      {12.5f, "12.5"},
      {0.0f, "0.0"},
      {100.0f, "100.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_json(c.value).dump(), c.text) << c.value;
}

// Every key the JSON writes is a property of the schema, in the same order, and
// required unless it may be null.
void expect_schema_fits(const ordered_json& schema, const ordered_json& value, const std::string& where) {
  // A schema with additionalProperties describes a map: every value is checked against it,
  // whatever its key.
  if (schema.contains("additionalProperties")) {
    for (const auto& item : value.items()) expect_schema_fits(schema["additionalProperties"], item.value(), where);
    return;
  }
  // Arrays check each item against items. Types other than object have nothing further to check.
  if (schema["type"] == "array") {
    for (const auto& item : value) expect_schema_fits(schema["items"], item, where + "[]");
    return;
  }
  if (schema["type"] != "object") return;
  ordered_json required = ordered_json::array();
  std::vector<std::string> properties;
  // required must list exactly the properties not marked nullable, in property order.
  for (const auto& item : schema["properties"].items()) {
    properties.push_back(item.key());
    if (!item.value().value("nullable", false)) required.push_back(item.key());
  }
  std::vector<std::string> keys;
  for (const auto& item : value.items()) {
    keys.push_back(item.key());
    // ASSERT ends this check at the first key the schema lacks, so the line below never looks up a
    // property that is absent.
    ASSERT_TRUE(schema["properties"].contains(item.key())) << where << "." << item.key();
    expect_schema_fits(schema["properties"][item.key()], item.value(), where + "." + item.key());
  }
  EXPECT_EQ(keys, properties) << where;
  EXPECT_EQ(schema["required"], required) << where;
  // Every object schema, nested ones included, must carry a description.
  EXPECT_TRUE(schema.contains("description")) << where;
}

TEST(SystemInfo, SchemaDescribesTheJson) {
  Fixture fixture;
  OsTextsOnce texts;
  common::NamedSchema named = SystemInfo::schema();
  EXPECT_EQ(named.name, "system.SystemInfo");
  expect_schema_fits(named.schema, SystemInfo::current(fixture.options(), texts).to_json(), "SystemInfo");
}

}  // namespace system_info_test
}  // namespace kestrova_srv::system
