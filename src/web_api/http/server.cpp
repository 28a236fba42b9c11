#include "web_api/http/server.hpp"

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
#include <limits>
#include <optional>
#include <unordered_set>

#include "web_api/http/await.hpp"
#include "web_api/http/session.hpp"

namespace kestrova_srv::web_api::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// After connections were closed by force, how long the listener waits for their
// tasks to notice before it returns anyway.
constexpr std::chrono::seconds kCloseWait{1};

// Pause after an accept error that does not end the listener (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{50};

}  // namespace

// The listener's state lives on its own strand; each session on the strand of its socket.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, Service s, ServerOptions o, std::shared_ptr<DescriptorBudget> d)
      : ioc(context),
        strand(asio::make_strand(context)),
        acceptor(strand),
        drain_timer(strand),
        room_timer(strand),
        service(std::make_shared<const Service>(std::move(s))),
        options(o),
        descriptors(std::move(d)) {}

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer drain_timer;
  asio::steady_timer room_timer;  // wakes the listener when a connection ends
  std::shared_ptr<const Service> service;
  ServerOptions options;
  // Each connection holds one for its socket from before it is accepted.
  std::shared_ptr<DescriptorBudget> descriptors;
  tcp::endpoint local;  // fixed once bound

  // On `strand` only.
  bool stopping = false;
  std::unordered_set<std::shared_ptr<detail::SessionControl>> sessions;

  std::atomic<std::size_t> open_count = 0;

  void start_session(tcp::socket socket, DescriptorHold hold);
  void session_ended(const std::shared_ptr<detail::SessionControl>& session);
  void for_each_session(void (detail::SessionControl::*step)());
  void shed_oldest_idle();
};

void HttpServer::Impl::start_session(tcp::socket socket, DescriptorHold hold) {
  // Replies go out whole; waiting to coalesce them only adds latency.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<detail::SessionControl>(std::move(socket));
  sessions.insert(session);
  ++open_count;
  auto executor = session->stream.get_executor();
  asio::co_spawn(executor, detail::serve_connection(session, service, options),
                 asio::bind_cancellation_slot(session->cancel.slot(), [self = shared_from_this(), session,
                                                                       hold = std::move(hold)](std::exception_ptr) {
                   asio::post(self->strand, [self, session] { self->session_ended(session); });
                 }));
}

void HttpServer::Impl::session_ended(const std::shared_ptr<detail::SessionControl>& session) {
  if (sessions.erase(session) == 0) return;
  --open_count;
  room_timer.cancel();
  if (sessions.empty()) drain_timer.cancel();
}

// The connection that has waited longest for a request gives up its place to
// one in the listen queue: a client that opens connections and sends nothing
// would otherwise hold every place until its time limits pass.
void HttpServer::Impl::shed_oldest_idle() {
  std::shared_ptr<detail::SessionControl> oldest;
  auto oldest_since = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  for (const auto& session : sessions) {
    if (session->busy) continue;
    const auto since = session->idle_since.load();
    if (since < oldest_since) {
      oldest = session;
      oldest_since = since;
    }
  }
  if (!oldest) return;
  // Not picked again while its close is on the way.
  oldest->idle_since = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  asio::post(oldest->stream.get_executor(), [oldest] { oldest->close_when_idle(); });
}

void HttpServer::Impl::for_each_session(void (detail::SessionControl::*step)()) {
  for (const auto& session : sessions)
    asio::post(session->stream.get_executor(), [session, step] { ((*session).*step)(); });
}

namespace {

// Waits until every session has ended or `limit` has passed.
asio::awaitable<void> drain(std::shared_ptr<HttpServer::Impl> self, std::chrono::steady_clock::duration limit) {
  if (self->sessions.empty()) co_return;
  self->drain_timer.expires_after(limit);
  auto waited = co_await self->drain_timer.async_wait(kAwait);
  (void)waited;
}

// Accepts until the listener is closed (shut-down) or the task is cancelled.
// Errors that do not end the listener (out of descriptors, a connection that
// died in the queue) pause it briefly.
// Once connections and the files they hold have spent the descriptor budget,
// connections wait in the listen queue (where they hold no descriptor of this
// process) until descriptors come back.
asio::awaitable<std::optional<DescriptorHold>> wait_for_room(std::shared_ptr<HttpServer::Impl> self) {
  while (!self->stopping) {
    if (auto hold = self->descriptors->take(1)) co_return hold;
    // Woken when descriptors come back from now on; taken again in case they just did.
    self->descriptors->wake_on_return();
    if (auto hold = self->descriptors->take(1)) co_return hold;
    self->shed_oldest_idle();
    self->room_timer.expires_at(asio::steady_timer::time_point::max());
    auto waited = co_await self->room_timer.async_wait(kAwait);
    (void)waited;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<void> accept_until_stopped(std::shared_ptr<HttpServer::Impl> self) {
  while (!self->stopping) {
    auto room = co_await wait_for_room(self);
    if (!room) co_return;
    auto accepted = co_await self->acceptor.async_accept(asio::make_strand(self->ioc), kAwait);
    auto& ec = std::get<0>(accepted);
    if (!ec) {
      self->start_session(std::move(std::get<1>(accepted)), std::move(*room));
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return;
    } else {
      asio::steady_timer pause(self->strand, kAcceptRetry);
      auto paused = co_await pause.async_wait(kAwait);
      (void)paused;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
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
  impl->descriptors->set_waker([weak = std::weak_ptr<Impl>(impl)] {
    auto self = weak.lock();
    if (self) asio::post(self->strand, [self] { self->room_timer.cancel(); });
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
