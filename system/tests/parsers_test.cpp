/*
 * Unit tests of the text parsers for os-release, /proc/stat, a process's stat line, mounts,
 * net/dev and meminfo. Each parser is fed strings directly, except the os-release lookup, which
 * reads files in a temporary root.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "system/cpu_times.hpp"
#include "system/meminfo.hpp"
#include "system/mounts.hpp"
#include "system/net_dev.hpp"
#include "system/os_release.hpp"
#include "system/process_stats.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_srv::system {
namespace parsers_test {

TEST(OsRelease, QuotingCommentsAndMissingKeys) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::optional<std::string> version;
  };
  // Quotes are removed, and blanks and a carriage return around a line are trimmed. Inside double
  // quotes a backslash escapes a quote, a backslash or a dollar sign, but otherwise stays.
  // Comments, other keys and lines without '=' are ignored, and invalid bytes come out replaced.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux", "12"},
      {"NAME='Arch Linux'\n", "Arch Linux", std::nullopt},
      {"  NAME=Fedora  \r\nVERSION_ID=39", "Fedora", "39"},
      {R"(NAME="say \"hi\" \\ \$x \n")", R"(say "hi" \ $x \n)", std::nullopt},
      {"# NAME=commented\nPRETTY_NAME=\"x\"\nnonsense line\n", std::nullopt, std::nullopt},
      {"NAME=\"na\xC3\"\n", "na\xEF\xBF\xBD", std::nullopt},
      {"NAME=\"cut\xE2\x82\"\n", "cut\xEF\xBF\xBD", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    OsRelease release = parse_os_release(c.text);
    EXPECT_EQ(release.name, c.name) << c.text;
    EXPECT_EQ(release.version, c.version) << c.text;
  }
}

TEST(OsRelease, FallsBackToUsrLib) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "usr/lib");
  std::ofstream(root / "usr/lib/os-release") << "NAME=Fallback\n";
  EXPECT_EQ(read_os_release(SystemPaths::under(root.path())).name, "Fallback");
  // Once etc/os-release exists, it wins over usr/lib/os-release.
  std::filesystem::create_directories(root / "etc");
  std::ofstream(root / "etc/os-release") << "NAME=First\n";
  EXPECT_EQ(read_os_release(SystemPaths::under(root.path())).name, "First");
}

TEST(ProcStat, GuestColumnsAreNotCountedTwiceAndBadLinesAreSkipped) {
  // Guest time (5) already sits inside user time, so busy is 10+10 = 20 and total is 10+10+70+10 =
  // 100. Lines with too few columns, or whose name is not 'cpu' plus a number, are skipped, and so
  // are lines that are not about processors.
  auto stat = parse_proc_stat(
      "cpu  10 0 10 70 10 0 0 0 5 0\n"
      "cpu0 10 0 10 70 10 0 0 0 5 0\n"
      "cpu1 1 2\n"
      "cpuX 1 2 3 4\n"
      "intr 1 2 3\n"
      "cpu2 1 1 1 1\n");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->all.busy, 20u);
  EXPECT_EQ(stat->all.total, 100u);
  ASSERT_EQ(stat->cpus.size(), 2u);
  EXPECT_EQ(stat->cpus[0].first, "cpu0");
  EXPECT_EQ(stat->cpus[1].first, "cpu2");  // an old kernel's four columns still count
  EXPECT_EQ(stat->cpus[1].second.total, 4u);
  // Without the aggregate 'cpu' line the text does not parse at all.
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
}

TEST(ProcStat, BusyPercentBetweenSamples) {
  struct Case {
    CpuTimes before, after;
    float percent;
  };
  // Each pair is busy ticks, then total ticks: 25 of 100 is 25 percent. A total that did not grow,
  // or a busy count that fell, gives 0, and busy growth above total growth is capped at 100.
  const Case cases[] = {
      {{0, 0}, {25, 100}, 25.0f},
      {{10, 100}, {10, 100}, 0.0f},  // no time passed
      {{50, 100}, {40, 200}, 0.0f},  // counters went back (processor replugged)
      {{0, 100}, {300, 200}, 100.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(busy_percent(c.before, c.after), c.percent);
}

TEST(ProcessStat, NameMayHoldParenthesesAndBlanks) {
  // The name spans the first '(' to the last ')'. CPU ticks are utime 30 plus stime 12 (fields 14
  // and 15), and start ticks are field 22.
  auto line = parse_process_stat("77 (a) b (c) S 1 1 1 0 -1 0 0 0 0 0 30 12 0 0 20 0 1 0 555 0 0\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name, "a) b (c");
  EXPECT_EQ(line->cpu_ticks, 42u);
  EXPECT_EQ(line->start_ticks, 555u);
  EXPECT_FALSE(parse_process_stat("77 (a) S 1 1 1"));
  EXPECT_FALSE(parse_process_stat("77 a S 1 1 1 0 -1 0 0 0 0 0 30 12 0 0 20 0 1 0 555"));
}

TEST(Mounts, OctalEscapesAreDecoded) {
  // The octal escapes \040, \011 and \134 decode to a space, a tab and a backslash. An escape with
  // fewer than three digits, or with a non-octal digit, stays as written, and short lines are
  // dropped.
  auto entries = parse_mounts(
      "/dev/a\\040b /mnt/x\\011y\\134z ext4 rw 0 0\n"
      "dev\\04 /not\\9escape xfs rw 0 0\n"
      "short line\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].device, "/dev/a b");
  EXPECT_EQ(entries[0].mount_point, "/mnt/x\ty\\z");
  EXPECT_EQ(entries[0].type, "ext4");
  EXPECT_EQ(entries[1].device, "dev\\04");
  EXPECT_EQ(entries[1].mount_point, "/not\\9escape");
}

TEST(NetDev, HeadingsAndMalformedLinesAreSkipped) {
  // The two headings are skipped. Received bytes are the first column after the colon and
  // transmitted bytes the ninth; no blank is needed after the colon, and a line with too few
  // columns is dropped.
  auto interfaces = parse_net_dev(
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
      "    lo:     100 1 0 0 0 0 0 0      200 2 0 0 0 0 0 0\n"
      "  eth0:5000 1 0 0 0 0 0 0 6000 2 0 0 0 0 0 0\n"
      "  bad0: 1 2 3\n");
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].name, "lo");
  EXPECT_EQ(interfaces[0].received, 100u);
  EXPECT_EQ(interfaces[0].transmitted, 200u);
  EXPECT_EQ(interfaces[1].name, "eth0");
  EXPECT_EQ(interfaces[1].received, 5000u);
  EXPECT_EQ(interfaces[1].transmitted, 6000u);
}

TEST(Meminfo, KilobytesAndAnOldKernelWithoutMemAvailable) {
  // kB values are multiplied by 1024 (100 kB is 102400 bytes), and a missing SwapFree reads as 0.
  MemoryCounters modern = parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 60 kB\nSwapTotal: 8 kB\n");
  EXPECT_EQ(modern.total_memory, 102400u);
  EXPECT_EQ(modern.available_memory, 61440u);
  EXPECT_EQ(modern.total_swap, 8192u);
  EXPECT_EQ(modern.free_swap, 0u);
  // With no MemAvailable line, available memory falls back to MemFree, 10 kB here.
  EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\n").available_memory, 10240u);
}

}  // namespace parsers_test
}  // namespace kestrova_srv::system
