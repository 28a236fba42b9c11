#include "workers/packager/loops.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logging/line_limit.hpp"
#include "runtime/left_out_report.hpp"
#include "runtime/raw_stream.hpp"
#include "workers/packager/log.hpp"
#include "workers/packager/stop_word_packager.hpp"
#include "workers/packager/vembrel_packager.hpp"

namespace kestrova_srv::workers::packager {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Gives way to the other tasks once; false when the task has been cancelled, so
// that the loop ends before it waits for data. The loop task does not throw on
// cancellation (see run_packager_impl), so both checks are explicit: a
// cancellation emitted before a wait begins does not reach that wait.
asio::awaitable<bool> next_pass() {
  const bool before = co_await cancelled();
  if (before) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  const bool after = co_await cancelled();
  co_return !after;
}

// A chunk that has arrived goes to `take`. The marks (runtime/raw_stream.hpp):
// a link's end ends the link's stream as a stop does: `finish`, then what is
// unfinished is dropped, so that the next link's bytes begin a package of
// their own; a gap goes to `gap`.
template <class Parts>
void take_item(Parts& parts, const RawItem& item) {
  if (item.is_mark()) [[unlikely]] {
    if (item.kind() == RawItem::Kind::Gap) {
      parts.gap();
      return;
    }
    parts.finish();
    parts.discard();
    return;
  }
  parts.take(item);
}

// A loop asked to drain takes every chunk still queued and cuts it by `until`;
// the rest is dropped, counted: true then.
template <class Parts>
bool take_queued(const runtime::Receiver<RawItem>& data_rx, std::deque<RawItem>& batch, Parts& parts,
                 LoopEnd::Clock::time_point until, const logging::Span& span, std::string_view target) {
  batch.clear();
  data_rx.drain_all(batch);
  std::size_t cut_short = 0;
  for (const RawItem& item : batch) {
    if (cut_short > 0 || LoopEnd::Clock::now() > until) {
      cut_short += item.bytes().size();
      continue;
    }
    take_item(parts, item);
  }
  batch.clear();
  if (cut_short == 0) return false;
  logging::emit(
      logging::Level::Error, target, span,
      "The stop's time limit passed before the raw stream was cut: dropping " + std::to_string(cut_short) + " bytes",
      {{"bytes_dropped", std::to_string(cut_short)}});
  return true;
}

// The parts of a loop: `take` hands it a chunk that has arrived; `handle` cuts
// and sends after each pass; `finish` makes the last pass of a stop's drain (or
// of a link's stream), sends, and counts what is left unfinished in a WARN;
// `discard` then drops it; `leave` makes the last pass before a change of
// format, sends, and gives what the next loop takes over (when the drain
// dropped chunks, what it holds ends where they begin: the package in flight
// is cut); `gap` cuts and sends what came before a gap, and then the package in
// flight is cut there, as when a drain dropped chunks; `clear` drops what the
// loop holds and the items queued behind it, and gives what the next loop
// takes over.
template <class Take, class Handle, class Finish, class Discard, class Leave, class Gap, class Clear>
struct LoopParts {
  Take take;
  Handle handle;
  Finish finish;
  Discard discard;
  Leave leave;
  Gap gap;
  Clear clear;
};

// Makes passes until the task is cancelled (then it ends as `end` says) or the
// raw stream has no sender left (then `stopped` is logged under `target`). Each
// pass hands every chunk that has arrived to `take`, in order, and then runs
// `handle`, which sends. `wait` gives the time limit of the next wait for data,
// if any: a loop with nothing to do after a pause waits without one and costs
// nothing while idle.
template <class Parts, class Wait>
asio::awaitable<void> make_passes(const runtime::Receiver<RawItem>& data_rx, Parts& parts, const Wait& wait,
                                  const std::shared_ptr<LoopEnd>& end, const logging::Span& span,
                                  std::string_view target, std::string_view stopped) {
  std::deque<RawItem> batch;
  for (;;) {
    if (data_rx.senders_gone()) {
      logging::emit(logging::Level::Debug, target, span, stopped);
      co_return;
    }
    const bool go_on = co_await next_pass();
    if (!go_on) break;
    const Intake intake = co_await await_data(data_rx, batch, wait(), span);
    if (intake == Intake::Cancelled) break;
    for (const RawItem& item : batch) take_item(parts, item);
    batch.clear();
    parts.handle();
  }
  if (end && end->clears()) {
    batch.clear();
    data_rx.drain_all(batch);
    end->leave(parts.clear(batch));
    co_return;
  }
  const auto until = end ? end->drain_deadline() : std::nullopt;
  if (!until) co_return;
  const bool cut_short = take_queued(data_rx, batch, parts, *until, span, target);
  if (auto next = end->next_format()) {
    end->leave(parts.leave(*next, cut_short));
    co_return;
  }
  parts.finish();
}

}  // namespace

bool is_vembrel_model(std::string_view model) { return model == "vembrelv1_evalr2" || model == "vembrelv2_eval"; }

asio::awaitable<void> packager_loop_default(runtime::Receiver<RawItem> data_rx, runtime::Sender<EventBatch> events_tx,
                                            runtime::Sender<Bytes> answers_tx, PackagerConfig config,
                                            logging::Span span, std::shared_ptr<LoopEnd> end, Leftover leftover,
                                            std::shared_ptr<logging::LineLimit> answer_lines) {
  const auto executor = co_await asio::this_coro::executor;
  StopWordPackager packager(std::move(config), kDefaultPackageCapacity, span);
  packager.adopt(leftover);
  // Cut chunk by chunk, which keeps the buffer about one package long and in
  // cache; what a pass cut is sent at its end, answers first. Stop words for
  // which that could cut otherwise (cuts_compose) get one cut per pass.
  const bool cut_each_chunk = cuts_compose(packager.config());
  // The events leave in batches: one allocation for their bytes and one channel
  // send for many events.
  std::vector<Package> answers;
  EventBatch events;
  // The answers' limit is the worker's: a restart does not begin a fresh one.
  const logging::Span answer_span = span.limited(answer_lines);
  auto flush = [&] {
    // The rest of a package that a change of stop words cut has come: that
    // package is lost.
    if (auto cut = packager.take_cut_package()) [[unlikely]]
      report_cut_event(span, cut->size() + packager.take_cut_bytes(), packager.cut_cause());
    if (!answers.empty()) {
      log_answers(answer_span, answers);
      runtime::report_left_out_when_due(executor, answer_lines);
    }
    send_packages(std::move(answers), answers_tx);
    if (!events.empty()) (void)events_tx.send(std::exchange(events, EventBatch()));
  };
  auto send = [&] {
    if (!cut_each_chunk && !packager.empty()) packager.cut_into(answers, events);
    flush();
  };
  auto finish = [&] {
    packager.settle();
    send();
    if (packager.cutting()) {
      report_cut_event(span, packager.size() + packager.take_cut_bytes(), packager.cut_cause());
      return;
    }
    report_unfinished(span, kLogTarget, packager.size());
  };
  auto discard = [&] { packager.discard_unfinished(); };
  auto take = [&](const RawItem& chunk) {
    packager.append(chunk.bytes());
    if (!cut_each_chunk) return;
    packager.cut_into(answers, events);
    if (events.byte_size() >= kEventBatchBytes) flush();
  };
  auto leave = [&](const PackagerConfig& next, bool cut_short) {
    if (cut_short || !packager.config().same_stop_words(next)) packager.settle();
    send();
    if (cut_short) packager.mark_cut();
    return packager.leave(next);
  };
  auto gap = [&] {
    packager.settle();
    send();
    packager.break_at_gap();
  };
  auto clear = [&](const std::deque<RawItem>& queued) {
    packager.clear(queued);
    return packager.leave(packager.config());
  };
  // Every package is sent in the pass that cut it: a pause holds nothing back.
  auto no_limit = [] { return std::optional<std::chrono::steady_clock::duration>(); };
  LoopParts<decltype(take), decltype(send), decltype(finish), decltype(discard), decltype(leave), decltype(gap),
            decltype(clear)>
      parts{take, send, finish, discard, leave, gap, clear};
  co_await make_passes(data_rx, parts, no_limit, end, span, kLogTarget, "Package worker stopped");
}

namespace vembrel {

// Every pass, with data or after the wait ran out, may flush an open event: the
// timed wait, which runs out when nothing has arrived for the pause's length,
// is what sends the last event once the stream pauses. Without an open event
// there is nothing to flush, and the wait has no limit.
asio::awaitable<void> packager_loop(runtime::Receiver<RawItem> data_rx, runtime::Sender<EventBatch> events_tx,
                                    runtime::Sender<Bytes> answers_tx, PackagerConfig config, logging::Span span,
                                    std::shared_ptr<LoopEnd> end, Leftover leftover) {
  VembrelPackager packager(std::move(config), steady_now_ns(), kDefaultPackageCapacity, span);
  packager.adopt(leftover);
  auto send_events = [&](const std::vector<Package>& finished) {
    if (finished.empty()) return;
    EventBatch events;
    for (const Package& event : finished) events.add(event);
    (void)events_tx.send(std::move(events));
  };
  auto send = [&](Packages packages) {
    send_events(packages.events);
    send_packages(std::move(packages.answers), answers_tx);
  };
  auto group = [&] { send(packager.pass(steady_now_ns())); };
  auto finish = [&] {
    send(packager.finish(steady_now_ns()));
    report_unfinished(span, kVembrelLogTarget, packager.buffered());
  };
  // At a link's end the open event is sent as at a stop: no window of the next
  // link joins it.
  auto discard = [&] { packager.discard_unfinished(); };
  auto take = [&](const RawItem& chunk) { packager.append(chunk.bytes(), steady_ns(chunk.arrival())); };
  auto leave = [&](const PackagerConfig& next, bool cut_short) {
    if (cut_short || !packager.config().same_stop_words(next)) packager.settle();
    group();
    if (cut_short) packager.mark_cut();
    std::vector<Package> closed;
    Leftover leftover = packager.leave(next, is_vembrel_model(next.model), closed);
    send_events(closed);
    return leftover;
  };
  auto flush_limit = [&] {
    using Limit = std::optional<std::chrono::steady_clock::duration>;
    const auto due = packager.flush_due(steady_now_ns());
    return due ? Limit(*due) : Limit();
  };
  auto gap = [&] {
    packager.settle();
    group();
    packager.break_at_gap();
  };
  auto clear = [&](const std::deque<RawItem>& queued) {
    packager.clear(queued);
    std::vector<Package> none;  // the open event is gone with the clear
    return packager.leave(packager.config(), true, none);
  };
  LoopParts<decltype(take), decltype(group), decltype(finish), decltype(discard), decltype(leave), decltype(gap),
            decltype(clear)>
      parts{take, group, finish, discard, leave, gap, clear};
  co_await make_passes(data_rx, parts, flush_limit, end, span, kVembrelLogTarget, "Vembrel packager stopped");
}

}  // namespace vembrel

asio::awaitable<void> run_packager_impl(runtime::Receiver<RawItem> data_rx, runtime::Sender<Bytes> answers_tx,
                                        runtime::Sender<EventBatch> events_tx, PackagerConfig config,
                                        logging::Span parent, std::shared_ptr<LoopEnd> end, Leftover leftover,
                                        std::shared_ptr<logging::LineLimit> answer_lines, logging::Span origin) {
  // A cancelled loop ends at its next wait, where the cancellation is a value:
  // it must not throw out of a later co_await and end the task as a failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  const logging::Span span(kLogTarget, "run_packager_impl", {}, parent);
  const logging::Span starting = span.limited_as(origin);
  logging::emit(logging::Level::Debug, kLogTarget, starting, "Running package worker with config: " + config.debug());
  if (is_vembrel_model(config.model)) {
    logging::emit(logging::Level::Debug, kLogTarget, starting, "SELECTING VEMBREL PACKAGER");
    co_await vembrel::packager_loop(std::move(data_rx), std::move(events_tx), std::move(answers_tx), std::move(config),
                                    span, std::move(end), std::move(leftover));
    co_return;
  }
  logging::emit(logging::Level::Debug, kLogTarget, starting, "SELECTING DEFAULT PACKAGER");
  co_await packager_loop_default(std::move(data_rx), std::move(events_tx), std::move(answers_tx), std::move(config),
                                 span, std::move(end), std::move(leftover), std::move(answer_lines));
}

}  // namespace kestrova_srv::workers::packager
