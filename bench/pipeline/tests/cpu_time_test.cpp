// The page faults of a load point land with the thread that made them: a thread
// that touches fresh pages shows them under its name and in the pipeline's sum,
// while the calling (bench's own) thread's faults stay out of that sum.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <future>
#include <thread>

#include "bench/pipeline/cpu_time.hpp"

namespace pipeline_load {
namespace cpu_time_test {

constexpr std::size_t kPages = 64;

// Writes one byte into each of `pages` pages the kernel has just handed out.
void touch_fresh_pages(std::size_t pages) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* memory = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  ::madvise(memory, pages * page, MADV_NOHUGEPAGE);  // one fault a page, not one for them all
  auto* bytes = static_cast<volatile unsigned char*>(memory);
  for (std::size_t i = 0; i < pages; ++i) bytes[i * page] = 1;
  ::munmap(memory, pages * page);
}

TEST(CpuShares, PageFaultsAreCountedForTheThreadThatMadeThem) {
  const CpuShares before = cpu_shares();
  std::promise<void> touched;
  std::promise<void> release;
  std::thread toucher([&touched, done = release.get_future()] {
    pthread_setname_np(pthread_self(), "fault toucher");
    touch_fresh_pages(kPages);
    touched.set_value();
    done.wait();  // alive while the shares are read: only live threads are named
  });
  touched.get_future().wait();
  const CpuShares spent = cpu_shares() - before;
  release.set_value();
  toucher.join();
  ASSERT_TRUE(spent.faults_by_name.contains("fault toucher"));
  EXPECT_GE(spent.faults_by_name.at("fault toucher"), kPages);
  EXPECT_LT(spent.faults_by_name.at("fault toucher"), 4 * kPages);  // the count, not another field
  EXPECT_GE(spent.pipeline_faults, kPages);

  const CpuShares own_before = cpu_shares();
  touch_fresh_pages(kPages);
  EXPECT_LT((cpu_shares() - own_before).pipeline_faults, kPages);
}

}  // namespace cpu_time_test
}  // namespace pipeline_load
