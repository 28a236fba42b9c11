#include "web_api/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "web_api/http/await.hpp"
#include "web_api/http/session.hpp"

namespace kestrova_srv::web_api::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using detail::kNever;
using detail::Ticks;

// After connections were closed by force, how long the listener waits for their
// tasks to notice before it returns anyway.
constexpr std::chrono::seconds kCloseWait{1};

// Pause after an accept error that does not end the listener (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{50};

// How long a request that needs files waits for the connections that give up
// their places to it. One that waits on its client ends at once; one whose
// handler took up work just before it was picked ends after its reply, or
// the request goes without.
constexpr std::chrono::milliseconds kRoomWait{1000};

// How often the ticker looks at the connections' deadlines and transfer
// rates: a quarter of the shortest limit, between 1 ms and 1 s. A limit is
// acted on that much late at most.
std::chrono::milliseconds tick_period(const ServerOptions& o) {
  auto shortest = std::min({o.head_limit, o.idle_limit, o.progress_limit, o.linger_limit, o.linger_idle_limit});
  if (o.min_transfer_bytes > 0) shortest = std::min(shortest, o.rate_window);
  return std::clamp(shortest / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

// A request's claim on descriptors that waits for the connections picked to
// give up their places to it. On the listener's strand only.
struct RoomRequest {
  RoomRequest(asio::strand<asio::io_context::executor_type>& strand, RoomGrant g, DescriptorHold taken,
              std::size_t picked)
      : bound(strand), grant(std::move(g)), made(std::move(taken)), awaited(picked) {}

  asio::steady_timer bound;
  std::optional<RoomGrant> grant;  // until what was made is handed over
  DescriptorHold made;             // what is free, then the places given up
  std::size_t awaited;             // picked connections that have not ended yet
};

}  // namespace

// The listener's state lives on its own strand; each session on the strand of its socket.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, Service s, ServerOptions o, std::shared_ptr<DescriptorBudget> d)
      : ioc(context),
        strand(asio::make_strand(context)),
        acceptor(strand),
        drain_timer(strand),
        room_timer(strand),
        tick_timer(strand),
        service(std::make_shared<const Service>(std::move(s))),
        options(o),
        tick(tick_period(o)),
        window(std::chrono::duration_cast<detail::Clock::duration>(o.rate_window).count()),
        grace(std::chrono::duration_cast<detail::Clock::duration>(std::min(o.head_limit, detail::kNewcomerGrace))
                  .count()),
        descriptors(std::move(d)),
        bodies(std::make_shared<BodyBudget>(o.body_buffer_bytes)) {}

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer drain_timer;
  asio::steady_timer room_timer;  // wakes the listener when room comes back
  asio::steady_timer tick_timer;  // checks every connection's deadline and rate
  std::shared_ptr<const Service> service;
  ServerOptions options;
  const std::chrono::milliseconds tick;
  const Ticks window;
  const Ticks grace;  // how long a newcomer is not shed
  // Each connection holds one for its socket from before it is accepted.
  std::shared_ptr<DescriptorBudget> descriptors;
  // Set aside from `descriptors` once bound, for the refusals.
  DescriptorHold refusal_places;
  // What every connection's bodies read whole may hold of memory at once.
  const std::shared_ptr<BodyBudget> bodies;
  tcp::endpoint local;  // fixed once bound

  // On `strand` only.
  bool stopping = false;
  bool ticking = false;
  bool parked = false;       // with the budget spent, the listener waits for a newcomer or room
  std::size_t shedding = 0;  // connections picked to give up their place, not ended yet
  // Refused connections not ended yet, the oldest first; one in each refusal place.
  std::vector<std::shared_ptr<detail::SessionControl>> refusals;
  std::size_t refusals_ending = 0;  // refusals picked to make way for the next, not ended yet
  std::unordered_set<std::shared_ptr<detail::SessionControl>> sessions;
  // Connections picked to give up their places to a request, until they end.
  std::unordered_map<const detail::SessionControl*, std::shared_ptr<RoomRequest>> giving_room;
  // Those that may give up their places, the longest waiting first: filled
  // by a pick and emptied once it is acted on, its room kept so that a pick
  // allocates nothing once it has grown.
  std::vector<std::pair<Ticks, std::shared_ptr<detail::SessionControl>>> candidates;
  // When the first newcomer that a pick passed over in its first moments may
  // give up its place in turn, if it has not sent its head by then.
  Ticks grace_ends = kNever;

  std::atomic<std::size_t> open_count = 0;

  // The descriptor for the next connection's socket, or none while the budget
  // is spent; then whatever comes back from now on wakes the listener.
  std::optional<DescriptorHold> take_place();
  // Descriptors or a refusal place came back: the listener looks again.
  void wake();

  void start_session(tcp::socket socket, const tcp::endpoint& peer, DescriptorHold place, bool refused);
  void session_ended(const std::shared_ptr<detail::SessionControl>& session, DescriptorHold place);
  void for_each_session(void (detail::SessionControl::*step)());
  const std::vector<std::pair<Ticks, std::shared_ptr<detail::SessionControl>>>& may_give_up_places(std::size_t most);
  void give_up_place(const std::shared_ptr<detail::SessionControl>& session);
  bool shed_one();
  bool end_a_refusal();
  void make_room(std::size_t count, RoomGrant grant);
  void hand_over(RoomRequest& request);
  void end_room_requests();
  bool below_rate(const detail::SessionControl& session) const;
  void start_ticking();
  void on_tick(const error_code& ec);
  void check(const std::shared_ptr<detail::SessionControl>& session, Ticks now);
};

void HttpServer::Impl::start_session(tcp::socket socket, const tcp::endpoint& peer, DescriptorHold place,
                                     bool refused) {
  // Replies go out whole; waiting to coalesce them only adds latency.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<detail::SessionControl>(std::move(socket), peer, refused);
  sessions.insert(session);
  if (refused) refusals.push_back(session);
  ++open_count;
  start_ticking();
  auto executor = session->socket.get_executor();
  // Whatever is thrown while the connection is served ends here: it costs that
  // connection only, never the thread that runs it. The descriptor goes on
  // once the socket is closed: back to the budget, or to the request that
  // the connection gave up its place to.
  asio::co_spawn(executor, detail::serve_connection(session, service, options, bodies),
                 asio::bind_cancellation_slot(
                     session->cancel.slot(), [self = shared_from_this(), session,
                                              place = std::move(place)](std::exception_ptr failure) mutable {
                       if (failure) session->fail(failure);
                       asio::post(self->strand, [self, session, place = std::move(place)]() mutable {
                         self->session_ended(session, std::move(place));
                       });
                     }));
}

void HttpServer::Impl::session_ended(const std::shared_ptr<detail::SessionControl>& session, DescriptorHold place) {
  if (sessions.erase(session) == 0) return;
  --open_count;
  if (session->refused) {
    refusals.erase(std::find(refusals.begin(), refusals.end(), session));
    if (session->shed) --refusals_ending;
  } else if (auto found = giving_room.find(session.get()); found != giving_room.end()) {
    const std::shared_ptr<RoomRequest> request = std::move(found->second);
    giving_room.erase(found);
    if (request->grant) {
      request->made.add(std::move(place));
      if (--request->awaited == 0) hand_over(*request);
    }
  } else if (session->shed) {
    --shedding;
  }
  place = DescriptorHold();
  wake();
  if (sessions.empty()) drain_timer.cancel();
}

std::optional<DescriptorHold> HttpServer::Impl::take_place() {
  if (auto place = descriptors->take(1)) return place;
  descriptors->wake_on_return();
  // Taken again: what came back before the call above woke no one.
  return descriptors->take(1);
}

void HttpServer::Impl::wake() {
  room_timer.cancel();
  error_code ignored;
  if (parked) acceptor.cancel(ignored);
}

// Whether a body or reply moves slower than its least rate: only one whose
// client fell short over a whole window, which the rate rule ends too. One
// that is idle for a moment, at the start of a window or within it, keeps up.
bool HttpServer::Impl::below_rate(const detail::SessionControl& session) const {
  const std::uint32_t transfer = session.transfer.load(std::memory_order_relaxed);
  return transfer % 2 == 1 && session.fell_short.load(std::memory_order_relaxed) == transfer;
}

// Every place is taken and a newcomer waits, or a request needs files: the
// connections that have kept the server waiting longest on their clients give
// up their places, idle ones, ones that never sent their head, or ones whose
// body or reply moves slower than the least rate. Newcomers in their first
// moments are never picked, nor handlers at work, nor transfers that keep up
// (with the rate rule off, no transfer at all): a slow client that holds files
// keeps them. At most `most` of them, those that waited longest first.
const std::vector<std::pair<Ticks, std::shared_ptr<detail::SessionControl>>>& HttpServer::Impl::may_give_up_places(
    std::size_t most) {
  auto& found = candidates;
  found.clear();
  grace_ends = kNever;
  const Ticks now = detail::ticks_now();
  const Ticks newest = now - grace;
  for (const auto& session : sessions) {
    if (session->shed || session->refused) continue;
    const detail::Wait wait = session->wait.load(std::memory_order_relaxed);
    if (!detail::may_be_shed(wait)) continue;
    if (wait == detail::Wait::FirstHead && session->opened > newest) {
      grace_ends = std::min(grace_ends, session->opened + grace);
      continue;
    }
    if ((wait == detail::Wait::Body || wait == detail::Wait::Reply) && !below_rate(*session)) continue;
    const Ticks since = session->last_progress.load(std::memory_order_relaxed);
    if (found.size() == most && (most == 0 || since >= found.back().first)) continue;
    auto at = std::upper_bound(found.begin(), found.end(), since,
                               [](Ticks t, const auto& candidate) { return t < candidate.first; });
    found.emplace(at, since, session);
    if (found.size() > most) found.pop_back();
  }
  return found;
}

void HttpServer::Impl::give_up_place(const std::shared_ptr<detail::SessionControl>& session) {
  session->shed = true;
  asio::post(session->socket.get_executor(), [session] { session->give_up_place(); });
}

bool HttpServer::Impl::shed_one() {
  const auto& picked = may_give_up_places(1);
  if (picked.empty()) return false;
  give_up_place(picked.front().second);
  candidates.clear();
  ++shedding;
  return true;
}

// Every refusal place is taken and a newcomer waits for its answer: the
// oldest refused connection that has sent its own and only lingers, reading
// what its client still sends so that the answer is not lost to a reset,
// stops lingering and makes way for it. Its client has had its answer for
// longest; one that is still being sent is left to end in its time.
bool HttpServer::Impl::end_a_refusal() {
  for (const auto& refusal : refusals) {
    if (refusal->shed || refusal->wait.load(std::memory_order_relaxed) != detail::Wait::Linger) continue;
    give_up_place(refusal);
    ++refusals_ending;
    return true;
  }
  return false;
}

// A request needs `count` descriptors and the budget has fewer: it takes what
// is left, and one connection that may give up its place for each descriptor
// it still lacks does, and hands it over once closed, never to a newcomer.
// When that many may not, none is closed: the request goes without.
void HttpServer::Impl::make_room(std::size_t count, RoomGrant grant) {
  DescriptorHold taken = descriptors->take_most(count);
  const std::size_t lacking = count - taken.count();
  if (lacking == 0 || stopping) return std::move(grant)(std::move(taken));
  const auto& picked = may_give_up_places(lacking);
  if (picked.size() < lacking) {
    candidates.clear();
    return std::move(grant)(DescriptorHold());
  }
  auto request = std::make_shared<RoomRequest>(strand, std::move(grant), std::move(taken), lacking);
  for (const auto& [since, session] : picked) {
    giving_room.emplace(session.get(), request);
    give_up_place(session);
  }
  candidates.clear();
  request->bound.expires_after(kRoomWait);
  request->bound.async_wait([self = shared_from_this(), request](const error_code&) { self->hand_over(*request); });
}

// What was made goes to the request once: all it asked for, or less when
// the bound or the shut-down came first.
void HttpServer::Impl::hand_over(RoomRequest& request) {
  if (!request.grant) return;
  request.bound.cancel();
  RoomGrant grant = std::move(*request.grant);
  request.grant.reset();
  std::move(grant)(std::move(request.made));
}

void HttpServer::Impl::end_room_requests() {
  for (const auto& [session, request] : giving_room) hand_over(*request);
}

void HttpServer::Impl::for_each_session(void (detail::SessionControl::*step)()) {
  for (const auto& session : sessions)
    asio::post(session->socket.get_executor(), [session, step] { ((*session).*step)(); });
}

// One timer for every connection: each wait on a client moves its
// connection's deadline, and the ticker acts on those that have passed.
// It runs while there are connections.
void HttpServer::Impl::start_ticking() {
  if (ticking) return;
  ticking = true;
  tick_timer.expires_after(tick);
  tick_timer.async_wait([self = shared_from_this()](const error_code& ec) { self->on_tick(ec); });
}

void HttpServer::Impl::on_tick(const error_code& ec) {
  ticking = false;
  if (ec || sessions.empty()) return;
  const Ticks now = detail::ticks_now();
  for (const auto& session : sessions) check(session, now);
  start_ticking();
}

// A passed deadline is checked again on the connection's own strand, where
// the wait it belonged to may have ended meanwhile. So is the rate of a body
// or reply: the ticker counts out its windows, and at the end of each the
// connection looks at what its client moved over it (transfer_rate.hpp).
void HttpServer::Impl::check(const std::shared_ptr<detail::SessionControl>& session, Ticks now) {
  if (now >= session->deadline.load(std::memory_order_relaxed) &&
      !session->check_posted.exchange(true, std::memory_order_relaxed))
    asio::post(session->socket.get_executor(), [session] { session->enforce_deadline(); });
  if (options.min_transfer_bytes == 0) return;
  auto& w = session->window;
  const std::uint32_t transfer = session->transfer.load(std::memory_order_relaxed);
  if (transfer % 2 == 0) {
    w = {};
    return;
  }
  if (transfer == w.transfer && now - w.start < window) return;
  w = {now, transfer};
  asio::post(session->socket.get_executor(),
             [session, transfer, least = options.min_transfer_bytes, patience = options.progress_limit] {
               session->end_rate_window(transfer, least, patience);
             });
}

namespace {

// Waits until every session has ended or `limit` has passed.
asio::awaitable<void> drain(std::shared_ptr<HttpServer::Impl> self, std::chrono::steady_clock::duration limit) {
  if (self->sessions.empty()) co_return;
  self->drain_timer.expires_after(limit);
  auto waited = co_await self->drain_timer.async_wait(kAwait);
  (void)waited;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Until descriptors or a refusal place come back, a connection ends, or `until`.
asio::awaitable<void> wait_for_room(std::shared_ptr<HttpServer::Impl> self, Ticks until = kNever) {
  self->room_timer.expires_at(until == kNever ? asio::steady_timer::time_point::max()
                                              : detail::Clock::time_point(detail::Clock::duration(until)));
  auto waited = co_await self->room_timer.async_wait(kAwait);
  (void)waited;
}

// Until a newcomer waits in the listen queue (true), or room comes back.
asio::awaitable<bool> wait_for_newcomer(std::shared_ptr<HttpServer::Impl> self) {
  self->parked = true;
  auto [ec] = co_await self->acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
  self->parked = false;
  co_return !ec;
}

// What the listener does with the next newcomer.
struct Admission {
  bool admitted = false;  // false: it waits for room instead
  bool refused = false;   // answered 503 at once, in a refusal place
  DescriptorHold place;   // an admitted connection's descriptor for its socket
};

// One rule for every newcomer. A connection holds a descriptor of the budget
// for its socket, taken before it is accepted; once connections and the files
// they hold have spent the budget, a newcomer waits in the listen queue (where
// it holds no descriptor of this process) until descriptors come back or a
// connection gives up its place for it, or will once its first moments are
// over. When none may, it is answered 503 in one of the places set aside for
// refusals, which the refusals before it make way for once they have sent
// theirs: a refusal for each newcomer as it comes.
asio::awaitable<Admission> admit(std::shared_ptr<HttpServer::Impl> self) {
  if (auto place = self->take_place()) co_return Admission{true, false, std::move(*place)};
  if (self->shedding == 0 && self->refusals_ending == 0) {
    const bool newcomer = co_await wait_for_newcomer(self);
    if (!newcomer || self->stopping) co_return Admission{};
    if (auto place = self->take_place()) co_return Admission{true, false, std::move(*place)};
    if (self->shed_one()) co_return Admission{};
    if (self->grace_ends != kNever) {
      co_await wait_for_room(self, self->grace_ends);
      co_return Admission{};
    }
    if (self->refusals.size() < self->refusal_places.count()) co_return Admission{true, true, {}};
    if (self->end_a_refusal()) co_return Admission{};
  }
  co_await wait_for_room(self);
  co_return Admission{};
}

// Accepts until the listener is closed (shut-down) or the task is cancelled.
// Errors that do not end the listener (out of descriptors, a connection that
// died in the queue) pause it briefly.
asio::awaitable<void> accept_until_stopped(std::shared_ptr<HttpServer::Impl> self) {
  while (!self->stopping) {
    auto admission = co_await admit(self);
    if (co_await cancelled()) co_return;
    if (!admission.admitted) continue;
    tcp::endpoint peer;
    auto accepted = co_await self->acceptor.async_accept(asio::make_strand(self->ioc), peer, kAwait);
    auto& ec = std::get<0>(accepted);
    if (!ec) {
      self->start_session(std::move(std::get<1>(accepted)), peer, std::move(admission.place), admission.refused);
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return;
    } else {
      asio::steady_timer pause(self->strand, kAcceptRetry);
      auto paused = co_await pause.async_wait(kAwait);
      (void)paused;
      if (co_await cancelled()) co_return;
    }
  }
}

// Graceful after shutdown(): idle connections close now, busy ones after their
// reply, and whatever outlasts the grace period is closed by force. Cancelled
// (or cancelled again while draining): everything is closed by force at once.
asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> self) {
  co_await accept_until_stopped(self);
  self->stopping = true;
  error_code ignored;
  self->acceptor.close(ignored);

  auto state = co_await asio::this_coro::cancellation_state;
  bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  if (!cancelled) {
    self->for_each_session(&detail::SessionControl::close_when_idle);
    co_await drain(self, self->options.shutdown_grace);
    auto after = co_await asio::this_coro::cancellation_state;
    if (after.cancelled() != asio::cancellation_type::none) co_await asio::this_coro::reset_cancellation_state();
  }
  self->end_room_requests();
  self->for_each_session(&detail::SessionControl::force_close);
  co_await drain(self, kCloseWait);
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

common::Result<std::shared_ptr<HttpServer>, BindFailure> HttpServer::bind(
    asio::io_context& ioc, const tcp::endpoint& endpoint, Service service, ServerOptions options,
    std::shared_ptr<DescriptorBudget> descriptors) {
  if (descriptors == nullptr) {
    auto budget = DescriptorBudget::for_process(options.descriptor_reserve);
    if (!budget) return common::Err{BindFailure{EMFILE, budget.error().text()}};
    descriptors = std::move(budget).value();
  }
  auto impl = std::make_shared<Impl>(ioc, std::move(service), options, std::move(descriptors));
  auto& acceptor = impl->acceptor;
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A port left in TIME_WAIT by the previous run must not block a restart.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->local = acceptor.local_endpoint(ec);
  if (ec) return common::Err{BindFailure{ec.value(), ec.message()}};
  auto refusal_places =
      impl->descriptors->available() > kRefusalPlaces ? impl->descriptors->take(kRefusalPlaces) : std::nullopt;
  if (!refusal_places) {
    return common::Err{BindFailure{EMFILE, "a budget of " + std::to_string(impl->descriptors->available()) +
                                               " descriptors leaves none for connections beside the " +
                                               std::to_string(kRefusalPlaces) + " set aside for refusals"}};
  }
  impl->refusal_places = std::move(*refusal_places);
  impl->refusals.reserve(kRefusalPlaces);
  impl->descriptors->set_waker([weak = std::weak_ptr<Impl>(impl)] {
    auto self = weak.lock();
    if (self) asio::post(self->strand, [self] { self->wake(); });
  });
  impl->descriptors->set_room_maker([weak = std::weak_ptr<Impl>(impl)](std::size_t count, RoomGrant grant) {
    auto self = weak.lock();
    if (!self) return std::move(grant)(DescriptorHold());
    asio::post(self->strand,
               [self, count, grant = std::move(grant)]() mutable { self->make_room(count, std::move(grant)); });
  });
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

tcp::endpoint HttpServer::local_endpoint() const { return impl_->local; }

namespace {

// Touched only on the listener's strand.
struct ForwardedCancel {
  asio::cancellation_signal signal;
  bool ended = false;
};

asio::awaitable<void> accept_then_mark_ended(std::shared_ptr<HttpServer::Impl> self,
                                             std::shared_ptr<ForwardedCancel> forward) {
  struct Mark {
    ForwardedCancel& forward;
    ~Mark() { forward.ended = true; }
  } mark{*forward};
  co_await accept_loop(std::move(self));
}

}  // namespace

// The caller's cancellation reaches the accept loop on the loop's own strand,
// through a signal that outlives the loop and is no longer emitted once the
// loop has ended. Handing the caller's slot to co_spawn directly lets a
// cancellation that races the loop's end be delivered into freed spawn state.
asio::awaitable<void> HttpServer::run() {
  auto forward = std::make_shared<ForwardedCancel>();
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([forward, strand = impl_->strand](asio::cancellation_type type) {
      asio::post(strand, [forward, type] {
        if (!forward->ended) forward->signal.emit(type);
      });
    });
  }
  auto slot = forward->signal.slot();
  co_await asio::co_spawn(impl_->strand, accept_then_mark_ended(impl_, forward),
                          asio::bind_cancellation_slot(slot, asio::use_awaitable));
  if (outer.is_connected()) outer.clear();
}

void HttpServer::shutdown() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->stopping = true;
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->room_timer.cancel();
  });
}

std::size_t HttpServer::open_connections() const { return impl_->open_count.load(); }

}  // namespace kestrova_srv::web_api::http
