// The frame around every API operation. A handler is a coroutine that takes the
// shared state and then its inputs, and answers a success value or a
// RequestError:
//
//   boost::asio::awaitable<Outcome<Null>> remove(ServerState state, Query<models::AcquisitionName> payload,
//                                                logging::Span span);
//
//   routes.add({.method = http::Method::Delete, .path = "/acq", .target = kTarget, .name = "delete",
//               .span = span_of({"state", "payload"}), .error_event = true,
//               .doc = {.summary = "...", .responses = {{200, "..."}}}},
//              &remove);
//
// Before the handler runs, its inputs are taken from the request in parameter
// order (query records before bodies); the first that cannot be taken answers
// the request with a plain-text refusal, and nothing is logged. Then the
// operation's INFO span opens (when asked for and enabled), the handler runs, a
// RequestError is logged as one ERROR event (when asked for, and as far as the
// route's FailureLog lets through: a few a second of each kind, within the
// room that all routes share, the rest counted) and answered as its
// ErrorResponse, and a success becomes its reply form. Every other line the request causes, in the handler or in the workers
// that carry out its commands (a state with `on_behalf_of(span)` sends them so),
// goes through the route's limit of lines (logging/line_limit.hpp), which the
// span carries even where the route opens none; a span field quotes at most
// kSpanFieldLimit bytes of what the client sent.
//
// Inputs:   Query<T> (T::from_query), Json<T> (T::from_json, JSON content type
//           required), RawBody (the body as sent), BodyStream (the body a
//           piece at a time, for bodies of any length), logging::Span (the span).
// The body is read only after every query record was taken and a JSON
// content type checked, and only for a handler with a body input; Json<T> and
// RawBody take at most kBodyLimit bytes of it (longer: 413; declared longer:
// 413 with none of it read), while the server's memory for such bodies lasts
// (spent: 503, ResourcesExhausted).
// Successes: Null (the JSON text null), Empty (200, no body), RawBytes
//           (application/octet-stream), any record with to_json(), http::Reply.
// A handler that throws is answered Unknown, with an ERROR event.
//
// Two g++ 12 faults to keep clear of in handlers: a co_await written directly in
// an if/while condition, and a braced temporary (`f(Record{...})`) passed to a
// coroutine, both corrupt the coroutine frame. Bind the awaited result, or the
// argument, to a named variable first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/schema.hpp"
#include "logging/logging.hpp"
#include "web_api/errors.hpp"
#include "web_api/failure_log.hpp"
#include "web_api/http/await.hpp"
#include "web_api/http/message.hpp"
#include "web_api/http/reply.hpp"
#include "web_api/models/body_refusal.hpp"
#include "web_api/operation.hpp"
#include "web_api/router.hpp"

namespace kestrova_srv::web_api {

// ---- Record shapes ----------------------------------------------------------

template <class T>
concept DebugForm = requires(const T& value) {
  { value.debug() } -> std::convertible_to<std::string>;
};

// Decoded from the raw query (after '?', undecoded); the error is the reason.
template <class T>
concept QueryRecord = DebugForm<T> && requires(std::string_view raw, std::string_view location) {
  { T::from_query(raw) } -> std::same_as<common::Result<T, std::string>>;
  { T::into_params(location) } -> std::same_as<std::vector<nlohmann::ordered_json>>;
};

template <class T>
concept JsonBodyRecord = requires(std::string_view body) {
  { T::from_json(body) } -> std::same_as<common::Result<T, models::BodyRefusal>>;
};

template <class T>
concept ReplyRecord = requires(const T& value) {
  { value.to_json() } -> std::same_as<nlohmann::ordered_json>;
};

template <class T>
concept NamedSchemaRecord = requires {
  { T::schema() } -> std::same_as<common::NamedSchema>;
};

// ---- Handler inputs ---------------------------------------------------------

// The record a handler input carries, reached with * and ->.
template <class T>
struct RecordInput {
  T value;
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

template <QueryRecord T>
struct Query : RecordInput<T> {};

template <JsonBodyRecord T>
struct Json : RecordInput<T> {};

struct RawBody {
  http::WholeBody body;
  std::string_view bytes() const { return body.text(); }
};

struct BodyStream {
  std::shared_ptr<http::BodyReader> reader;
};

// The longest body that Json<T> and RawBody take.
inline constexpr std::size_t kBodyLimit = 64 << 20;

// ---- Handler successes ------------------------------------------------------

struct Null {};
struct Empty {};
struct RawBytes {
  std::string bytes;
};

template <class T>
using Outcome = common::Result<T, RequestError>;

// ---- Route declaration ------------------------------------------------------

// The handler's INFO span. A field named "state" shows the shared state; any
// other name shows the handler's query or JSON body record (the first one).
struct SpanSpec {
  bool open = false;
  std::vector<std::string> fields{};
};
inline SpanSpec no_span() { return {}; }
inline SpanSpec span_of(std::vector<std::string> fields = {}) { return {true, std::move(fields)}; }

struct RouteSpec {
  http::Method method = http::Method::Get;
  std::string path{};         // where the router serves it
  std::string_view target{};  // log target of the handler's module
  std::string name{};         // span name and operation id
  SpanSpec span{};
  bool error_event = false;
  OperationDoc doc{};
};

namespace frame {

inline constexpr std::string_view kQueryRefused = "Failed to deserialize query string: ";
inline constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyMalformed = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kBodyDoesNotFit = "Failed to deserialize the JSON body into the target type: ";

http::Reply query_refusal(std::string_view reason);
http::Reply content_type_refusal();
http::Reply body_refusal(const models::BodyRefusal& refusal);
// A body that could not be read whole (the session answers a broken one itself).
http::Reply body_fault_refusal(http::BodyFault fault);
bool has_json_content_type(const http::Request& request);

// The longest span field: a record's debug form quotes what the client sent,
// which a line shows no further than this (and the length in all).
inline constexpr std::size_t kSpanFieldLimit = 4096;

// Opens the span when asked for and INFO is enabled for the target; the field
// texts are computed only then. Either way the span carries the route's limit
// of `lines`, for every line the request causes.
logging::Span open_span(const RouteSpec& spec, std::shared_ptr<logging::LineLimit> lines,
                        const std::function<std::string(std::string_view)>& field_text);

// The counts of lines left out that the request began are written when due by
// a timer on `executor`, unless later lines write them first.
void report_lines_left_out(const boost::asio::any_io_executor& executor, const std::shared_ptr<FailureLog>& failures);

// A RequestError as the reply, after its ERROR event when the route has one (or
// when the handler stopped abnormally, which is always worth a line) and
// `failures` lets it through; a count of events left out that it begins is
// written by a timer on `executor` unless a later failure writes it first.
http::Reply fail(const RouteSpec& spec, const std::shared_ptr<FailureLog>& failures,
                 const boost::asio::any_io_executor& executor, const logging::Span& span, RequestError error,
                 bool abnormal = false);

template <class T>
struct InputTraits {
  static_assert(sizeof(T) == 0, "not a handler input: Query<T>, Json<T>, RawBody or logging::Span");
};

// Every input says whether it is a body (kBody) and whether it needs the body
// read whole first (kWhole); check_head refuses on the head alone.
template <class T>
struct InputTraits<Query<T>> {
  static constexpr bool kRecord = true;
  static constexpr bool kBody = false;
  static constexpr bool kWhole = false;
  static constexpr bool kDebug = true;
  static std::optional<http::Reply> check_head(const http::Request&) { return std::nullopt; }
  static common::Result<Query<T>, http::Reply> extract(http::Request& request) {
    auto decoded = T::from_query(request.query);
    if (!decoded) return common::Err{query_refusal(decoded.error())};
    return Query<T>{{std::move(*decoded)}};
  }
  static void document(OperationRecord& record) {
    for (auto& parameter : T::into_params("query")) record.parameters.push_back(std::move(parameter));
  }
  static std::string debug(const Query<T>& input) { return input.value.debug(); }
};

template <class T>
struct InputTraits<Json<T>> {
  static constexpr bool kRecord = true;
  static constexpr bool kBody = true;
  static constexpr bool kWhole = true;
  static constexpr bool kDebug = DebugForm<T>;
  static std::optional<http::Reply> check_head(const http::Request& request) {
    if (!has_json_content_type(request)) return content_type_refusal();
    return std::nullopt;
  }
  static common::Result<Json<T>, http::Reply> extract(http::Request& request) {
    auto decoded = T::from_json(request.whole.text());
    if (!decoded) return common::Err{body_refusal(decoded.error())};
    return Json<T>{{std::move(*decoded)}};
  }
  static void document(OperationRecord& record) {
    if constexpr (NamedSchemaRecord<T>) record.request_body = json_request_body(T::schema().name);
  }
  static std::string debug(const Json<T>& input) {
    if constexpr (DebugForm<T>) return input.value.debug();
    return {};
  }
};

template <>
struct InputTraits<RawBody> {
  static constexpr bool kRecord = false;
  static constexpr bool kBody = true;
  static constexpr bool kWhole = true;
  static constexpr bool kDebug = false;
  static std::optional<http::Reply> check_head(const http::Request&) { return std::nullopt; }
  static common::Result<RawBody, http::Reply> extract(http::Request& request) {
    return RawBody{std::move(request.whole)};
  }
  static void document(OperationRecord&) {}
  static std::string debug(const RawBody&) { return {}; }
};

template <>
struct InputTraits<BodyStream> {
  static constexpr bool kRecord = false;
  static constexpr bool kBody = true;
  static constexpr bool kWhole = false;
  static constexpr bool kDebug = false;
  static std::optional<http::Reply> check_head(const http::Request&) { return std::nullopt; }
  static common::Result<BodyStream, http::Reply> extract(http::Request& request) {
    return BodyStream{http::body_reader(request)};
  }
  static void document(OperationRecord&) {}
  static std::string debug(const BodyStream&) { return {}; }
};

// Filled with the operation's span once it is open, not taken from the request.
template <>
struct InputTraits<logging::Span> {
  static constexpr bool kRecord = false;
  static constexpr bool kBody = false;
  static constexpr bool kWhole = false;
  static constexpr bool kDebug = false;
  static std::optional<http::Reply> check_head(const http::Request&) { return std::nullopt; }
  static common::Result<logging::Span, http::Reply> extract(http::Request&) { return logging::Span(); }
  static void document(OperationRecord&) {}
  static std::string debug(const logging::Span&) { return {}; }
};

// The index of the first query or JSON body record among the inputs, or -1.
template <class... Inputs>
constexpr int record_index() {
  constexpr bool records[] = {InputTraits<Inputs>::kRecord..., false};
  for (int i = 0; i < static_cast<int>(sizeof...(Inputs)); ++i)
    if (records[i]) return i;
  return -1;
}

// Query records come first, so that a bad query is the refusal even when the body is bad too.
template <class... Inputs>
constexpr bool queries_before_bodies() {
  constexpr bool bodies[] = {InputTraits<Inputs>::kBody..., false};
  constexpr bool queries[] = {(InputTraits<Inputs>::kRecord && !InputTraits<Inputs>::kBody)..., false};
  bool body_seen = false;
  for (std::size_t i = 0; i < sizeof...(Inputs); ++i) {
    if (queries[i] && body_seen) return false;
    body_seen = body_seen || bodies[i];
  }
  return true;
}

template <class T>
http::Reply success_reply(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Null>) {
    return http::null_reply();
  } else if constexpr (std::is_same_v<V, Empty>) {
    return http::empty_reply(200);
  } else if constexpr (std::is_same_v<V, RawBytes>) {
    return http::octet_stream_reply(std::move(value.bytes));
  } else if constexpr (std::is_same_v<V, http::Reply>) {
    return std::forward<T>(value);
  } else {
    static_assert(ReplyRecord<V>, "a handler answers Null, Empty, RawBytes, http::Reply or a record with to_json()");
    return http::json_reply(value.to_json());
  }
}

template <class R>
struct HandlerResult {
  static constexpr bool kFallible = false;
};
template <class T>
struct HandlerResult<common::Result<T, RequestError>> {
  static constexpr bool kFallible = true;
};

template <class T>
void give_span(std::optional<T>& slot, const logging::Span& span) {
  if constexpr (std::is_same_v<T, logging::Span>) slot.emplace(span);
}

// Extracts the inputs, runs the handler inside its span and forms the reply.
template <class State, class R, class... Inputs>
boost::asio::awaitable<http::Reply> invoke(std::shared_ptr<const RouteSpec> spec, std::shared_ptr<FailureLog> failures,
                                           boost::asio::awaitable<R> (*handler)(State, Inputs...), State state,
                                           http::Request request) {
  std::tuple<std::optional<Inputs>...> inputs;
  std::optional<http::Reply> refusal;
  // First what the head decides (queries, content types), then the body.
  auto take = [&]<std::size_t I>(bool body_pass) {
    if (refusal) return;
    using Input = std::tuple_element_t<I, std::tuple<Inputs...>>;
    if (InputTraits<Input>::kBody != body_pass) {
      if (!body_pass) refusal = InputTraits<Input>::check_head(request);
      return;
    }
    auto taken = InputTraits<Input>::extract(request);
    if (!taken)
      refusal = std::move(taken).error();
    else
      std::get<I>(inputs).emplace(std::move(*taken));
  };
  auto take_all = [&](bool body_pass) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (take.template operator()<I>(body_pass), ...); }
    (std::index_sequence_for<Inputs...>{});
  };
  take_all(false);
  if (refusal) co_return std::move(*refusal);
  if constexpr ((InputTraits<Inputs>::kWhole || ...)) {
    auto whole = co_await http::read_whole(request, kBodyLimit);
    if (!whole.ok()) co_return body_fault_refusal(whole.error());
    request.whole = std::move(whole).value();
    request.reader.reset();
  }
  take_all(true);
  if (refusal) co_return std::move(*refusal);

  constexpr int kRecord = record_index<Inputs...>();
  logging::Span span = open_span(*spec, failures->lines(), [&](std::string_view field) -> std::string {
    if (field == "state") return state.debug();
    if constexpr (kRecord >= 0) {
      using Input = std::tuple_element_t<kRecord, std::tuple<Inputs...>>;
      return InputTraits<Input>::debug(*std::get<kRecord>(inputs));
    }
    return {};
  });
  std::apply([&](auto&... slot) { (give_span(slot, span), ...); }, inputs);
  // What the workers log for this request goes through the route's limit too.
  if constexpr (requires { state.on_behalf_of(span); }) state = state.on_behalf_of(span);

  std::exception_ptr failure;
  std::optional<R> result;
  try {
    result.emplace(co_await [&]<std::size_t... I>(std::index_sequence<I...>) {
      return handler(std::move(state), std::move(*std::get<I>(inputs))...);
    }(std::index_sequence_for<Inputs...>{}));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && http::is_cancellation(failure)) std::rethrow_exception(failure);
  const auto executor = co_await boost::asio::this_coro::executor;
  report_lines_left_out(executor, failures);
  if (failure) co_return fail(*spec, failures, executor, span, RequestError::Unknown, true);
  if constexpr (HandlerResult<R>::kFallible) {
    if (!result->ok()) co_return fail(*spec, failures, executor, span, result->error());
    co_return success_reply(std::move(*result).value());
  } else {
    co_return success_reply(std::move(*result));
  }
}

// A span field that names the record needs a record with a debug form: a route
// declared otherwise is a programming error, reported when it is registered.
void check_span_fields(const RouteSpec& spec, int record_index, bool record_has_debug);

}  // namespace frame

// The operations of one state type: registered once, bound to a state value
// when the router is built.
template <DebugForm State>
requires std::copy_constructible<State>
class RouteTable {
 public:
  // The lines of every route spend `budget`, which the server's workers share
  // (web_api/state.hpp); a table made without one has one of its own.
  RouteTable() = default;
  explicit RouteTable(std::shared_ptr<logging::LineBudget> budget) : budget_(std::move(budget)) {}

  template <class R, class... Inputs>
  RouteTable& add(RouteSpec spec, boost::asio::awaitable<R> (*handler)(State, Inputs...)) {
    static_assert(frame::queries_before_bodies<Inputs...>(), "query records must come before bodies");
    constexpr int kRecord = frame::record_index<Inputs...>();
    constexpr bool kDebug = [] {
      if constexpr (kRecord >= 0)
        return frame::InputTraits<std::tuple_element_t<kRecord, std::tuple<Inputs...>>>::kDebug;
      return false;
    }();
    frame::check_span_fields(spec, kRecord, kDebug);
    operations_.push_back(record<Inputs...>(spec));
    auto shared = std::make_shared<const RouteSpec>(std::move(spec));
    auto failures =
        std::make_shared<FailureLog>(shared->target, shared->name, kFailureEvents, kFailureInterval, budget_);
    entries_.push_back(
        Entry{shared->method, shared->path, [shared, failures, handler](const State& state, http::Request request) {
                return frame::invoke(shared, failures, handler, state, std::move(request));
              }});
    return *this;
  }

  // The documentation records, in registration order.
  const std::vector<OperationRecord>& operations() const { return operations_; }

  // A router serving every operation; each request gets its own copy of `state`.
  Router router(State state) const {
    Router router;
    auto shared = std::make_shared<const State>(std::move(state));
    for (const auto& entry : entries_)
      router.route(entry.method, entry.path,
                   [shared, call = entry.call](http::Request request) { return call(*shared, std::move(request)); });
    return router;
  }

 private:
  struct Entry {
    http::Method method;
    std::string path;
    std::function<boost::asio::awaitable<http::Reply>(const State&, http::Request)> call;
  };

  template <class... Inputs>
  static OperationRecord record(const RouteSpec& spec) {
    OperationRecord record;
    record.group = route_group(spec.target);
    record.path = spec.doc.path.value_or(spec.path);
    record.method = spec.doc.method.value_or(spec.method);
    record.operation_id = spec.name;
    record.summary = spec.doc.summary;
    record.description = spec.doc.description;
    record.responses = spec.doc.responses;
    (frame::InputTraits<Inputs>::document(record), ...);
    if (spec.doc.request_body) record.request_body = spec.doc.request_body;
    return record;
  }

  std::vector<Entry> entries_;
  std::vector<OperationRecord> operations_;
  // The room that the lines of every route share.
  std::shared_ptr<logging::LineBudget> budget_ = logging::request_line_budget();
};

}  // namespace kestrova_srv::web_api
