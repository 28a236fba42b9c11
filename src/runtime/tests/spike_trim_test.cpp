#include "runtime/spike_trim.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova_srv::runtime {
namespace spike_trim_test {

constexpr std::size_t kSpike = 1000;

// One take of `taken` bytes, freed while the queue holds `queued`.
struct Step {
  std::size_t taken;
  std::size_t queued;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  int given_back;  // how often memory goes back
  int asked;       // how often the queue is looked at
};

// Memory goes back once per spike, after it has been freed and the queue has
// drained; a steady flow, however long, never pays for it, not even a look at
// the queue.
TEST(SpikeTrimTest, GivesMemoryBackOncePerDrainedSpike) {
  const std::vector<Step> steady(10'000, Step{kSpike - 1, kSpike - 1});
  const Case cases[] = {
      {"a steady flow below a spike", steady, 0, 0},
      {"a spike taken and drained", {{kSpike, 0}, {1, 0}, {1, 0}}, 1, 1},
      {"near empty is a quarter of a spike", {{kSpike, kSpike / 4}}, 1, 1},
      {"a spike whose queue filled again meanwhile", {{kSpike, kSpike}, {kSpike / 2, kSpike / 4 + 1}, {1, 0}}, 1, 3},
      {"two spikes", {{5 * kSpike, 0}, {1, 0}, {kSpike, 0}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int given_back = 0, asked = 0;
    SpikeTrim trim(kSpike, [&] { ++given_back; });
    for (const Step& step : c.steps) {
      trim.took(step.taken);
      trim.freed([&] {
        ++asked;
        return step.queued;
      });
    }
    EXPECT_EQ(given_back, c.given_back);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace spike_trim_test
}  // namespace kestrova_srv::runtime
