// One snapshot of the machine the tests run on: whatever it lacks, the snapshot
// stands and agrees with what the C library says.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "system/system_info.hpp"

namespace kestrova_srv::system {
namespace real_system_test {

TEST(RealSystem, SnapshotAgreesWithTheSystem) {
  SystemInfo info = SystemInfo::current();

  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(info.kernel_version, names.release);
  EXPECT_EQ(info.host_name, names.nodename);
  ASSERT_TRUE(info.os_version);
  EXPECT_TRUE(info.os_version->starts_with("Linux "));

  EXPECT_FALSE(info.cpus.empty());
  for (const CpuInfo& cpu : info.cpus) {
    EXPECT_TRUE(cpu.name.starts_with("cpu")) << cpu.name;
    EXPECT_GE(cpu.usage, 0.0f);
    EXPECT_LE(cpu.usage, 100.0f);
  }
  EXPECT_GT(info.total_memory, 0u);
  EXPECT_LE(info.used_memory, info.total_memory);
  EXPECT_LE(info.used_swap, info.total_swap);
  for (const DiskInfo& disk : info.disks) EXPECT_LE(disk.available_space, disk.total_space) << disk.name;
  EXPECT_GT(info.up_time, 0u);

  // The kernel keeps 15 bytes of the command name.
  EXPECT_EQ(info.process.name, std::string(program_invocation_short_name).substr(0, 15));
  EXPECT_GT(info.process.memory, 0u);
  EXPECT_GE(info.process.cpu_usage, 0.0f);
  EXPECT_LE(info.process.cpu_usage, 100.0f);
  EXPECT_LE(info.process.run_time, info.up_time);

  EXPECT_NO_THROW(info.to_json().dump());
}

TEST(RealSystem, TextsStayTheSameAcrossSnapshots) {
  SystemInfo first = SystemInfo::current();
  SystemInfo second = SystemInfo::current();
  EXPECT_EQ(first.name, second.name);
  EXPECT_EQ(first.kernel_version, second.kernel_version);
  EXPECT_EQ(first.os_version, second.os_version);
  EXPECT_EQ(first.host_name, second.host_name);
}

}  // namespace real_system_test
}  // namespace kestrova_srv::system
