#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/log_capture.hpp"
#include "workers/packager/event_builder.hpp"
#include "workers/packager/leftover.hpp"
#include "workers/packager/log.hpp"
#include "workers/packager/stop_word_packager.hpp"
#include "workers/packager/vembrel_packager.hpp"

namespace kestrova_srv::workers::packager::vembrel {
namespace vembrel_test {

using Bytes = std::vector<std::uint8_t>;

const Bytes kEvent{0xFA, 0xCE};
const Bytes kAnswer{0xAD, 0xDE};
constexpr std::int64_t kMs = 1'000'000;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes header(std::uint16_t upper, std::uint16_t lower) {
  return {0x00,
          0x01,
          static_cast<std::uint8_t>(upper >> 8),
          static_cast<std::uint8_t>(upper),
          static_cast<std::uint8_t>(lower >> 8),
          static_cast<std::uint8_t>(lower)};
}

// A window package of the given timing: long enough to be cut as an event.
Bytes window(std::uint32_t timing, std::uint8_t tag = 0x11) {
  return cat({header(static_cast<std::uint16_t>(timing >> 12), static_cast<std::uint16_t>(timing & 0xFFF)),
              Bytes(12, tag), kEvent});
}

PackagerConfig config() { return PackagerConfig{"vembrelv1_evalr2", kEvent, kAnswer}; }

TEST(WindowTiming, UsesTheLowTwelveBitsOfBothFields) {
  EXPECT_EQ(window_timing(Bytes{0, 0, 0, 1, 0}).error(), EventBuilderError::InvalidWindow);
  EXPECT_EQ(*window_timing(header(0x0123, 0x0456)), 0x123456u);
  EXPECT_EQ(*window_timing(header(0xF123, 0x7456)), 0x123456u);
  // A carry into the upper field keeps all 24 bits: the timings differ by 1.
  EXPECT_EQ(*window_timing(header(16, 0)) - *window_timing(header(15, 0xFFF)), 1u);
}

TEST(EventBuilder, GroupsByTheFirstWindowsTiming) {
  const std::uint32_t t = 100'000;
  EventBuilder builder;
  EXPECT_EQ(builder.try_insert_window(Bytes{1, 2, 3, 4, 5}).error(), EventBuilderError::InvalidWindow);
  EXPECT_TRUE(builder.empty());
  ASSERT_TRUE(builder.try_insert_window(window(t, 1)).ok());
  ASSERT_TRUE(builder.try_insert_window(window(t + 1500, 2)).ok());
  ASSERT_TRUE(builder.try_insert_window(window(t - 988, 3)).ok());
  EXPECT_EQ(builder.try_insert_window(window(t + 1501, 4)).error(), EventBuilderError::WindowTimingMismatched);
  EXPECT_EQ(builder.size(), 3 * window(t).size());

  const auto event = builder.reset_with_initial_window(window(t + 1501, 4));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, cat({window(t, 1), window(t + 1500, 2), window(t - 988, 3)}));
  EXPECT_EQ(builder.timing(), t + 1501);
  EXPECT_EQ(builder.reset(), window(t + 1501, 4));
  EXPECT_EQ(builder.reset(), std::nullopt);
}

struct Feed {
  VembrelPackager packager;
  std::vector<Bytes> events;
  std::vector<Bytes> answers;

  // The chunks arrive at `now`, and a pass runs then.
  void pass(std::int64_t now, std::initializer_list<Bytes> chunks = {}) {
    for (const Bytes& c : chunks) packager.append(c, now);
    take(packager.pass(now));
  }
  void take(Packages out) {
    events.insert(events.end(), out.events.begin(), out.events.end());
    answers.insert(answers.end(), out.answers.begin(), out.answers.end());
  }
};

TEST(VembrelPackager, ComparesEveryWindowWithTheFirst) {
  const std::uint32_t t = 5000;
  Feed run{VembrelPackager(config(), 0), {}, {}};
  run.pass(10 * kMs, {window(t, 1), window(t + 1000, 2), window(t + 1600, 3)});
  EXPECT_EQ(run.events, (std::vector<Bytes>{cat({window(t, 1), window(t + 1000, 2)})}));
  EXPECT_EQ(run.packager.current_event().timing(), t + 1600);
}

TEST(VembrelPackager, FlushesAnOpenEventAfterMoreThanFiftyMilliseconds) {
  const std::uint32_t t = 5000;
  Feed run{VembrelPackager(config(), 0), {}, {}};
  run.pass(10 * kMs, {window(t, 1)});
  run.pass(60 * kMs);  // exactly 50 ms later: kept open
  EXPECT_TRUE(run.events.empty());
  // A chunk that came more than 50 ms after the one before closes the open
  // event before its windows, which begin a new event although their timing
  // would have fitted.
  run.pass(110 * kMs + 1, {window(t + 1, 2)});
  EXPECT_EQ(run.events, (std::vector<Bytes>{window(t, 1)}));
  run.pass(120 * kMs);
  run.pass(171 * kMs);
  EXPECT_EQ(run.events, (std::vector<Bytes>{window(t, 1), window(t + 1, 2)}));
  run.pass(300 * kMs);
  EXPECT_EQ(run.events.size(), 2u);
}

// Events whose windows come 6 ms apart, the stream never pausing, one chunk a
// window: `events` events of four windows each.
struct Stream {
  std::vector<Bytes> events;
  std::vector<Bytes> chunks;
  std::vector<std::int64_t> arrivals;
};

Stream steady_stream(std::size_t events, std::int64_t start) {
  Stream out;
  for (std::size_t e = 0; e < events; ++e) {
    Bytes event;
    for (std::uint32_t w = 0; w < 4; ++w) {
      const Bytes part = window(10'000 + 5000 * static_cast<std::uint32_t>(e) + 100 * w, static_cast<std::uint8_t>(e));
      event = cat({event, part});
      out.chunks.push_back(part);
      out.arrivals.push_back(start + 6 * kMs * static_cast<std::int64_t>(out.chunks.size()));
    }
    out.events.push_back(event);
  }
  return out;
}

// Pauses are read from when the chunks arrived: a pass that comes late (the
// packager held 100 or 300 ms while the board streamed on) groups them as one
// on time would, and the last event leaves once nothing arrived for 50 ms.
TEST(VembrelPackager, GroupsByArrivalHoweverLateThePassRuns) {
  for (const std::int64_t hold : {std::int64_t{0}, 100 * kMs, 300 * kMs}) {
    SCOPED_TRACE("held " + std::to_string(hold / kMs) + " ms");
    logging::Capture capture;
    const Stream stream = steady_stream(6, 0);
    Feed run{VembrelPackager(config(), 0), {}, {}};
    // A pass right after each arrival, but none while the packager is held:
    // the pass that ends the hold finds every chunk that came meanwhile.
    const std::int64_t held_from = 40 * kMs, held_until = held_from + hold;
    bool held = false;
    for (std::size_t i = 0; i < stream.chunks.size(); ++i) {
      const std::int64_t at = stream.arrivals[i];
      if (std::exchange(held, at >= held_from && at < held_until) && !held) run.take(run.packager.pass(held_until));
      run.packager.append(stream.chunks[i], at);
      if (!held) run.take(run.packager.pass(at));
    }
    const std::int64_t last = stream.arrivals.back();
    EXPECT_EQ(run.packager.flush_due(last + 20 * kMs), std::chrono::nanoseconds(30 * kMs + 1));
    run.pass(last + 50 * kMs);
    EXPECT_EQ(run.events.size(), stream.events.size() - 1);
    run.pass(last + 50 * kMs + 1);
    EXPECT_EQ(run.events, stream.events);
    EXPECT_EQ(run.packager.flush_due(last + 60 * kMs), std::nullopt);
    EXPECT_EQ(capture.events().size(), 0u);
  }
}

// A pause of the board ends the event, though the next windows' timings fit
// it: found between two chunks when the pass runs late, or by a pass when
// nothing came since; a chunk that splits a window at the pause too.
TEST(VembrelPackager, APauseOfTheBoardEndsTheEvent) {
  const std::uint32_t t = 7000;
  const Bytes third = window(t + 200, 3);
  const Bytes head(third.begin(), third.begin() + 9), tail(third.begin() + 9, third.end());
  const std::vector<Bytes> expected{cat({window(t, 1), window(t + 100, 2)}), cat({third, window(t + 300, 4)})};
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the first pass at 100 ms" : "passes on time");
    Feed run{VembrelPackager(config(), 0), {}, {}};
    auto arrive = [&](std::int64_t at, const Bytes& chunk) {
      run.packager.append(chunk, at);
      if (!late) run.take(run.packager.pass(at));
    };
    arrive(0, window(t, 1));
    arrive(6 * kMs, cat({window(t + 100, 2), head}));
    arrive(66 * kMs + 1, tail);
    arrive(72 * kMs, window(t + 300, 4));
    if (late) run.take(run.packager.pass(100 * kMs));
    EXPECT_EQ(run.events, std::vector<Bytes>{expected[0]});
    run.pass(123 * kMs);
    EXPECT_EQ(run.events, expected);
  }
}

// The events that the WARN lines count, all told.
std::size_t counted_events(const logging::Capture& capture) {
  std::size_t events = 0;
  for (const auto& event : capture.events())
    if (auto lost = event.field("events_lost")) events += std::stoul(*lost);
  return events;
}

// A clear of `run`'s loop, which throws away what the loop holds and the
// `queued` items behind it; the loop after it, started at `now`, goes on
// feeding `stored`.
Feed after_clear(Feed& run, const std::deque<runtime::RawItem>& queued, std::int64_t now) {
  run.packager.clear(queued);
  std::vector<Package> none;
  Leftover leftover = run.packager.leave(run.packager.config(), true, none);
  EXPECT_TRUE(none.empty());
  Feed next{VembrelPackager(config(), now), run.events, {}};
  next.packager.adopt(leftover);
  return next;
}

runtime::RawItem arrived(Bytes bytes, std::int64_t at) {
  return runtime::RawItem(std::move(bytes), std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
}

// A window long enough that a clear can throw away more of it than an answer
// can hold and leave more than that to come.
Bytes long_window(std::uint32_t timing, std::uint8_t tag) {
  return cat({header(static_cast<std::uint16_t>(timing >> 12), static_cast<std::uint16_t>(timing & 0xFFF)),
              Bytes(32, tag), kEvent});
}

Bytes head_of(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes tail_of(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.end()); }

// Each clear counts each event it throws away once: an event the board sends
// after a pause is no rest of one an earlier clear counted, though its timing
// lies close; the tail of a window a clear cut, the first package after it, has
// no timing to read and begins no event, whether a pass cuts it or a second
// clear throws it away. Counted is missing: the windows of a cut event that
// come after its clears are stored as an event of their own.
TEST(VembrelPackager, ClearsCountEachEventTheyThrowAwayOnce) {
  {
    SCOPED_TRACE("the board starts again after a clear");
    logging::Capture capture;
    Feed first{VembrelPackager(config(), 0), {}, {}};
    first.pass(kMs, {window(0, 1)});
    Feed second = after_clear(first, {}, 2 * kMs);
    second.pass(200 * kMs, {cat({window(10, 2), window(110, 2)})});
    Feed third = after_clear(second, {}, 201 * kMs);
    third.pass(400 * kMs);
    EXPECT_EQ(third.events, std::vector<Bytes>{});
    EXPECT_EQ(counted_events(capture), 2u);
  }
  {
    SCOPED_TRACE("the board starts again in the queue a clear throws away");
    logging::Capture capture;
    Feed first{VembrelPackager(config(), 0), {}, {}};
    first.pass(kMs, {window(0, 1)});
    Feed second = after_clear(first, {arrived(window(100, 1), 2 * kMs), arrived(window(10, 2), 200 * kMs)}, 201 * kMs);
    second.pass(400 * kMs);
    EXPECT_EQ(second.events, std::vector<Bytes>{});
    EXPECT_EQ(counted_events(capture), 2u);
  }
  const std::uint32_t t = 9000;
  std::vector<Bytes> w;
  for (std::uint32_t j = 0; j < 5; ++j) w.push_back(long_window(t + 100 * j, 5));
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "the second clear throws the tail away" : "a pass cuts the tail");
    logging::Capture capture;
    Feed first{VembrelPackager(config(), 0), {}, {}};
    first.pass(kMs, {cat({w[0], head_of(w[1], 20)})});
    const Bytes between = cat({tail_of(w[1], 20), head_of(w[2], 20)});
    Feed second = after_clear(first, {}, 2 * kMs);
    if (!queued) second.pass(3 * kMs, {between});
    Feed third = after_clear(second, queued ? std::deque{arrived(between, 3 * kMs)} : std::deque<runtime::RawItem>{},
                             4 * kMs);
    third.pass(5 * kMs, {cat({tail_of(w[2], 20), w[3], w[4]})});
    third.pass(60 * kMs);
    EXPECT_EQ(third.events, std::vector<Bytes>{cat({w[3], w[4]})});
    EXPECT_EQ(counted_events(capture), 1u);
  }
}

TEST(VembrelPackager, PassesAnswersOnAndDropsWindowsWithoutTiming) {
  // An answer stop word longer than 16 bytes lets every event stop word cut, so a
  // window too short for a timing reaches the builder.
  const Bytes long_answer(17, 0xAD);
  Feed run{VembrelPackager(PackagerConfig{"vembrelv2_eval", kEvent, long_answer}, 0), {}, {}};
  run.pass(kMs, {cat({{1, 2, 3}, kEvent}), window(7000, 1), window(7001, 2)});
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.packager.current_event().size(), 2 * window(7000).size());
  EXPECT_TRUE(run.answers.empty());

  // With the default stop words an answer cut among windows comes out unchanged.
  Feed other{VembrelPackager(config(), 0), {}, {}};
  other.pass(kMs, {window(7000, 1), cat({{9, 9}, kAnswer}), window(9000, 2)});
  EXPECT_EQ(other.answers, (std::vector<Bytes>{cat({{9, 9}, kAnswer})}));
  EXPECT_EQ(other.events, (std::vector<Bytes>{window(7000, 1)}));
}

TEST(VembrelPackager, SendsAnEventBeforeItOutgrowsTheCapacity) {
  logging::Capture capture;
  const std::size_t w = window(0).size();
  Feed run{VembrelPackager(config(), 0, 3 * w), {}, {}};
  run.pass(kMs, {window(10, 1), window(10, 2), window(10, 3), window(10, 4)});
  EXPECT_EQ(run.events, (std::vector<Bytes>{cat({window(10, 1), window(10, 2), window(10, 3)})}));
  EXPECT_EQ(run.packager.current_event().size(), w);
  const auto logged = capture.events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Warn);
  EXPECT_EQ(logged[0].target, kVembrelLogTarget);
}

// The WARN lines of events that a change of data format cut: their bytes.
std::vector<std::string> cut_event_bytes(const logging::Capture& capture) {
  std::vector<std::string> bytes;
  for (const auto& event : capture.events())
    if (event.field("events_lost") == "1") bytes.push_back(event.field("bytes_dropped").value_or("none"));
  return bytes;
}

// A change of data format between two Vembrel loops: the first cuts `before`,
// then leaves what it has not finished to the second, which cuts `after` and
// finishes as at a stop. The events they send.
std::vector<Bytes> across_a_change(const PackagerConfig& first, const Bytes& before, const PackagerConfig& second,
                                   const Bytes& after) {
  Feed old_loop{VembrelPackager(first, 0), {}, {}};
  old_loop.pass(kMs, {before});
  Leftover leftover = old_loop.packager.leave(second, true, old_loop.events);
  Feed new_loop{VembrelPackager(second, 2 * kMs), {}, {}};
  new_loop.packager.adopt(leftover);
  new_loop.pass(3 * kMs, {after});
  Packages last = new_loop.packager.finish(4 * kMs);
  std::vector<Bytes> events = old_loop.events;
  events.insert(events.end(), new_loop.events.begin(), new_loop.events.end());
  events.insert(events.end(), last.events.begin(), last.events.end());
  return events;
}

// Across a change of format, an event is one event, or lost whole. With the
// same stop words the event being grouped and the window in flight go on in
// the next loop. With other stop words the window in flight is cut: the event
// it belongs to is lost whole (its windows before the change, the cut window,
// its later windows), counted in one WARN line, and the events around it come
// out whole. The cut window's own timing tells which event it belongs to, also
// when the change came before its timing did.
TEST(VembrelPackager, ChangeOfFormatLosesNoWindowOfAnEventItKeeps) {
  const std::uint32_t t = 40'000;
  const std::size_t w = window(0).size();
  const PackagerConfig other_answer{"vembrelv1_evalr2", kEvent, Bytes{0xAD, 0xDF}};
  struct Case {
    const char* name;
    PackagerConfig second;
    std::uint32_t cut;     // the timing of the window in flight
    std::size_t head;      // its bytes before the change
    std::vector<Bytes> expected;
    std::vector<std::string> cut_lines;
  };
  const Bytes a = cat({window(t, 1), window(t + 100, 2)});
  const Case cases[] = {
      {"same stop words",
       PackagerConfig{"vembrelv2_eval", kEvent, kAnswer},
       t + 200,
       8,
       {cat({a, window(t + 200, 3), window(t + 300, 4)}), cat({window(t + 5000, 5), window(t + 5100, 6)})},
       {}},
      {"the cut window belongs to the open event",
       other_answer,
       t + 200,
       8,
       {cat({window(t + 5000, 5), window(t + 5100, 6)})},
       {std::to_string(4 * w)}},
      {"the cut window opens the next event", other_answer, t + 2000, 8, {a, cat({window(t + 5000, 5), window(t + 5100, 6)})}, {std::to_string(2 * w)}},
      {"the change came before the cut window's timing", other_answer, t + 2000, 3, {a, cat({window(t + 5000, 5), window(t + 5100, 6)})}, {std::to_string(2 * w)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    const Bytes cut = window(c.cut, 3);
    const Bytes before = cat({a, Bytes(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(c.head))});
    // The window after the cut one belongs to the cut one's event.
    const Bytes after = cat({Bytes(cut.begin() + static_cast<std::ptrdiff_t>(c.head), cut.end()), window(c.cut + 100, 4),
                             window(t + 5000, 5), window(t + 5100, 6)});
    EXPECT_EQ(across_a_change(config(), before, c.second, after), c.expected);
    EXPECT_EQ(cut_event_bytes(capture), c.cut_lines);
  }
}

// The stream ends in the middle of the cut window: the event it belongs to is
// lost all the same, and counted.
TEST(VembrelPackager, StreamEndingInsideTheCutWindowCountsItsEvent) {
  const std::uint32_t t = 40'000;
  logging::Capture capture;
  const PackagerConfig other_answer{"vembrelv1_evalr2", kEvent, Bytes{0xAD, 0xDF}};
  const Bytes cut = window(t + 200, 3);
  const Bytes before = cat({window(t, 1), Bytes(cut.begin(), cut.begin() + 8)});
  EXPECT_EQ(across_a_change(config(), before, other_answer, Bytes(cut.begin() + 8, cut.end() - 1)), std::vector<Bytes>{});
  EXPECT_EQ(cut_event_bytes(capture), std::vector<std::string>{std::to_string(2 * window(0).size() - 1)});
}

// To a model that groups no windows, the open event closes at the change: it
// is sent, unless a change of stop words cuts a window that may belong to it;
// then it is lost with that window, whose rest the next loop drops, and one
// line counts them. The windows after it are events of the new model.
TEST(VembrelPackager, ChangeToAModelWithoutWindowsClosesTheOpenEvent) {
  const std::uint32_t t = 40'000;
  const std::size_t w = window(0).size();
  for (const bool same_words : {true, false}) {
    SCOPED_TRACE(same_words ? "same stop words" : "other stop words");
    const PackagerConfig next{"quenmarv3", kEvent, same_words ? kAnswer : Bytes{0xAD, 0xDF}};
    const Bytes cut = window(t + 200, 3);
    Feed old_loop{VembrelPackager(config(), 0), {}, {}};
    old_loop.pass(kMs, {cat({window(t, 1), window(t + 100, 2), Bytes(cut.begin(), cut.begin() + 8)})});
    Leftover leftover = old_loop.packager.leave(next, false, old_loop.events);
    EXPECT_TRUE(leftover.open_event.empty());
    StopWordPackager new_loop(next);
    new_loop.adopt(leftover);
    new_loop.append(cat({Bytes(cut.begin() + 8, cut.end()), window(t + 300, 4)}));
    Packages packages = new_loop.cut();
    const auto cut_package = new_loop.take_cut_package();
    if (same_words) {
      EXPECT_EQ(old_loop.events, std::vector<Bytes>{cat({window(t, 1), window(t + 100, 2)})});
      EXPECT_EQ(packages.events, (std::vector<Bytes>{cut, window(t + 300, 4)}));
      EXPECT_FALSE(cut_package.has_value());
      EXPECT_EQ(new_loop.take_cut_bytes(), 0u);
    } else {
      EXPECT_EQ(old_loop.events, std::vector<Bytes>{});
      EXPECT_EQ(packages.events, std::vector<Bytes>{window(t + 300, 4)});
      EXPECT_EQ(cut_package, cut);
      EXPECT_EQ(new_loop.take_cut_bytes(), 2 * w);
    }
  }
}


// A loop of a Vembrel model, or of a model cut by stop words alone, driven as
// its loop task drives it: chunks arrive, passes cut them, a clear hands what
// it leaves to the next loop, a stop's drain makes the last pass.
class Loop {
 public:
  Loop(const PackagerConfig& format, std::int64_t now) : format_(format) { start(now); }

  void arrive(const Bytes& chunk, std::int64_t at) {
    if (vembrel_) vembrel_->append(chunk, at);
    else plain_->append(chunk);
  }
  void pass(std::int64_t now) {
    if (vembrel_) return take(vembrel_->pass(now));
    take(plain_->cut());
    EXPECT_FALSE(plain_->take_cut_package().has_value());
  }
  void finish(std::int64_t now) {
    if (vembrel_) {
      take(vembrel_->finish(now));
      report_unfinished({}, kVembrelLogTarget, vembrel_->buffered());
      return vembrel_->discard_unfinished();
    }
    plain_->settle();
    pass(now);
    EXPECT_FALSE(plain_->cutting());
    report_unfinished({}, kLogTarget, plain_->size());
    plain_->discard_unfinished();
  }
  // The next loop, started at `now`, begins with what the clear left.
  void clear(const std::deque<runtime::RawItem>& queued, std::int64_t now) {
    Leftover leftover;
    std::vector<Package> none;
    if (vembrel_) {
      vembrel_->clear(queued);
      leftover = vembrel_->leave(format_, true, none);
    } else {
      plain_->clear(queued);
      leftover = plain_->leave(format_);
    }
    EXPECT_TRUE(none.empty());
    start(now);
    if (vembrel_) vembrel_->adopt(leftover);
    else plain_->adopt(leftover);
  }

  std::vector<Bytes> events;
  std::vector<Bytes> answers;

 private:
  void start(std::int64_t now) {
    vembrel_.reset();
    plain_.reset();
    if (format_.model.starts_with("vembrel")) vembrel_.emplace(format_, now);
    else plain_.emplace(format_);
  }
  void take(Packages out) {
    events.insert(events.end(), out.events.begin(), out.events.end());
    answers.insert(answers.end(), out.answers.begin(), out.answers.end());
  }

  PackagerConfig format_;
  std::optional<VembrelPackager> vembrel_;
  std::optional<StopWordPackager> plain_;
};

// Where a stored event lies among those sent: the one it is, whole; else the
// one it is a piece of; none when it holds bytes of two (glued) or of none.
struct Placed {
  std::optional<std::size_t> whole;
  std::optional<std::size_t> piece_of;
};
Placed place(const Bytes& stored, const std::vector<Bytes>& sent) {
  Placed out;
  for (std::size_t n = 0; n < sent.size(); ++n) {
    if (stored == sent[n]) return {n, std::nullopt};
    if (std::search(sent[n].begin(), sent[n].end(), stored.begin(), stored.end()) != sent[n].end()) out.piece_of = n;
  }
  return out;
}

// Whether a clear at `at` leaves an event uncounted: it threw away no more of
// the event's first window than an answer can hold, and left a rest too long
// to be an answer's (it may have been an answer; the rest is cut afresh and
// stored on its own); or, with windows `grouped`, too little of it for a
// timing while an event is open or was counted (the rest, too short to be
// cut as one, goes with the clear, but no byte thrown away tells whether the
// window began an event). `firsts` are where the first
// windows of events begin.
bool uncounted_head(std::size_t at, const std::vector<std::size_t>& firsts, std::size_t window_size, bool grouped) {
  for (const std::size_t start : firsts) {
    if (at <= start || at >= start + window_size) continue;
    const std::size_t head = at - start, rest = window_size - head;
    if (rest <= kMaxAnswerLength) return grouped && head < 6;
    return head + kAnswer.size() <= kMaxAnswerLength;
  }
  return false;
}

// One clear, or two in a row, at every byte of an event (inside a stop word,
// at a window's or the event's bounds, with a rest of the window up to 16
// bytes or longer, before an answer stop word in a window's body, in windows
// too short for a clear to leave more than 16 bytes of one after a head that
// may be an answer's, with answers between the windows or without), the bytes
// before it all cut or the last ones queued, the second clear right after the
// first or after 4 or 30 bytes (queued to it or cut by a pass), the rest coming with
// no pause or after one, cut by passes as it comes or only by a stop's drain. Every event that no
// clear threw a byte of is stored whole; nothing stored holds bytes of two
// events; and the events stored whole and those the WARN lines count are the
// events sent, each once. With no pause, what is stored of an event a clear
// cut is whole windows: the tail of the window it cut is dropped. For the two
// Vembrel models an event is three windows; for a model cut by stop words
// alone, each window is an event.
TEST(VembrelPackager, ClearsAtEveryPositionLoseNoEventAndCountEachOnce) {
  const std::uint32_t t = 40'000;
  const Bytes answer = cat({Bytes(10, 0x5A), kAnswer});
  struct Shape {
    const char* name;
    std::size_t body;     // the bytes of a window between its head and its stop word
    bool answers;         // answers between the windows of an event
    bool answer_in_body;  // the answer stop word 8 bytes before a window's stop word
  };
  const Shape shapes[] = {{"windows of 40 bytes", 32, false, false},
                          {"answers between windows", 32, true, false},
                          {"the answer stop word in window bodies", 32, false, true},
                          {"windows of 20 bytes", 12, false, false}};
  struct Clears {
    const char* name;
    int count;
    std::size_t between;  // bytes after the first that come before the second
    bool queued;          // ... queued to it, else cut by a pass
  };
  const Clears clear_rows[] = {{"one clear", 1, 0, false},
                               {"two clears", 2, 0, false},
                               {"two clears, 4 bytes queued between them", 2, 4, true},
                               {"two clears, 4 bytes cut between them", 2, 4, false},
                               {"two clears, 30 bytes queued between them", 2, 30, true},
                               {"two clears, 30 bytes cut between them", 2, 30, false}};
  for (const char* model : {"vembrelv1_evalr2", "vembrelv2_eval", "quenmarv3"}) {
    const PackagerConfig format{model, kEvent, kAnswer};
    const bool grouped = format.model.starts_with("vembrel");
    for (const Shape& shape : shapes) {
      // Four events of three windows; the stream, and where each event begins.
      std::vector<Bytes> sent;
      std::vector<std::size_t> starts, event_starts;
      Bytes stream;
      for (std::uint32_t n = 0; n < 4; ++n) {
        Bytes event;
        for (std::uint32_t k = 0; k < 3; ++k) {
          const std::uint32_t timing = t + 5000 * n + 100 * k;
          Bytes w = cat({header(static_cast<std::uint16_t>(timing >> 12), static_cast<std::uint16_t>(timing & 0xFFF)),
                         Bytes(shape.body, static_cast<std::uint8_t>(0x10 + n)), kEvent});
          if (shape.answer_in_body) std::copy(kAnswer.begin(), kAnswer.end(), w.end() - 10);
          if (shape.answers && k > 0) stream = cat({stream, answer});
          if (!grouped || k == 0) starts.push_back(stream.size());
          if (k == 0) event_starts.push_back(stream.size());
          if (!grouped) sent.push_back(w);
          stream = cat({stream, w});
          event = cat({event, w});
        }
        if (grouped) sent.push_back(event);
      }
      const std::size_t window_size = 6 + shape.body + kEvent.size();
      // Every position from the start of event 1 to the start of event 3.
      const std::size_t first = grouped ? starts[1] : starts[3];
      const std::size_t last = grouped ? starts[3] : starts[9];
      for (std::size_t at = first; at <= last; ++at) {
        for (const Clears& clears : clear_rows) {
          for (const bool queued_before : {false, true}) {
            for (const bool paused : {false, true}) {
              for (const bool drained : {false, true}) {
                // After a pause the bytes a second clear throws away begin an
                // event of their own, counted again.
                if (paused && clears.between > 0) continue;
                // A model cut by stop words alone cannot tell the rest of an
                // event longer than 16 bytes from a new one: a second clear
                // that throws part of it away counts it again. Nor can a
                // Vembrel clear tell whether a head that may be an answer's
                // began an event, once a second clear came before its rest.
                if (clears.between > 4 && (!grouped || shape.body < 32)) continue;
                SCOPED_TRACE(std::string(model) + ", " + shape.name + ", cleared at byte " + std::to_string(at) +
                             ", " + clears.name + (queued_before ? ", the last bytes queued" : "") +
                             (paused ? ", a pause" : "") + (drained ? ", drained at a stop" : ", passes"));
                logging::Capture capture;
                constexpr std::size_t kChunk = 7;
                Loop loop(format, 0);
                std::deque<runtime::RawItem> queued;
                std::int64_t now = 0;
                for (std::size_t from = 0; from < at; from += kChunk) {
                  now += kMs;
                  const Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                    stream.begin() + static_cast<std::ptrdiff_t>(std::min(at, from + kChunk)));
                  if (queued_before && from + 2 * kChunk >= at) {
                    queued.push_back(arrived(chunk, now));
                    continue;
                  }
                  loop.arrive(chunk, now);
                  loop.pass(now);
                }
                now += kMs;
                loop.clear(queued, now);
                std::size_t next = at;
                std::int64_t gap = paused ? 100 * kMs : kMs;
                auto next_chunk = [&](std::size_t length) {
                  const std::size_t end = std::min(stream.size(), next + length);
                  now += std::exchange(gap, kMs);
                  Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(next),
                              stream.begin() + static_cast<std::ptrdiff_t>(end));
                  next = end;
                  return chunk;
                };
                if (clears.count == 2) {
                  std::deque<runtime::RawItem> between;
                  if (clears.between > 0) {
                    const Bytes chunk = next_chunk(clears.between);
                    if (clears.queued) {
                      between.push_back(arrived(chunk, now));
                    } else {
                      loop.arrive(chunk, now);
                      loop.pass(now);
                    }
                  }
                  loop.clear(between, now += kMs);
                }
                while (next < stream.size()) {
                  const Bytes chunk = next_chunk(kChunk);
                  loop.arrive(chunk, now);
                  if (!drained) loop.pass(now);
                }
                if (!drained) loop.pass(now + 60 * kMs);
                loop.finish(now + 61 * kMs);

                // The last clear throws away the head of a window that began
                // after the first one, or leaves the first one's.
                const std::size_t thrown_until = at + (clears.count == 2 ? clears.between : 0);
                const std::vector<std::size_t>& firsts = grouped ? event_starts : starts;
                const bool later_head = std::any_of(firsts.begin(), firsts.end(), [&](std::size_t start) {
                  return start >= at && start < thrown_until;
                });
                const std::size_t uncounted =
                    uncounted_head(later_head ? thrown_until : at, firsts, window_size, grouped);
                std::vector<std::size_t> whole;
                for (const Bytes& stored : loop.events) {
                  const Placed placed = place(stored, sent);
                  EXPECT_TRUE(placed.whole || placed.piece_of) << "glued: " << stored.size() << " bytes";
                  if (placed.whole) whole.push_back(*placed.whole);
                  // With no pause, the later windows of an event a clear cut
                  // come without the tail of the window it cut.
                  if (!grouped || paused || uncounted > 0 || !placed.piece_of) continue;
                  const Bytes& of = sent[*placed.piece_of];
                  EXPECT_TRUE(stored.size() % window_size == 0 && std::equal(stored.rbegin(), stored.rend(), of.rbegin()))
                      << "a piece of " << stored.size() << " bytes";
                }
                EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()) &&
                            std::adjacent_find(whole.begin(), whole.end()) == whole.end());
                for (std::size_t n = 0; n < sent.size(); ++n) {
                  if (starts[n] < thrown_until) continue;
                  EXPECT_NE(std::find(whole.begin(), whole.end(), n), whole.end()) << "event " << n << " not whole";
                }
                EXPECT_EQ(whole.size() + counted_events(capture) + uncounted, sent.size());
                if (HasFailure()) return;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace vembrel_test
}  // namespace kestrova_srv::workers::packager::vembrel
