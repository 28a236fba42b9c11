/*
 * Builds the frame's plain-text refusals, opens the span, logs a handler's failure with delayed
 * reports of left-out counts, and checks span fields when a route is registered. invoke uses the
 * refusals while taking inputs, open_span before the handler, and report_lines_left_out and fail
 * after it.
 */
#include "web_api/handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

#include "common/debug_text.hpp"
#include "runtime/left_out_report.hpp"
#include "web_api/http/media_type.hpp"

namespace kestrova_srv::web_api::frame {

http::Reply query_refusal(std::string_view reason) {
  return http::plain_text_reply(400, std::string(kQueryRefused) + std::string(reason));
}

http::Reply content_type_refusal() { return http::plain_text_reply(415, std::string(kNotJson)); }

http::Reply body_refusal(const models::BodyRefusal& refusal) {
  // A malformed body answers 400, and one that parses but does not fit the record answers 422;
  // each carries the refusal's message after its prefix.
  if (refusal.kind == models::BodyRefusal::Kind::Malformed)
    return http::plain_text_reply(400, std::string(kBodyMalformed) + refusal.message);
  return http::plain_text_reply(422, std::string(kBodyDoesNotFit) + refusal.message);
}

http::Reply body_fault_refusal(http::BodyFault fault) {
  if (fault == http::BodyFault::TooLarge)
    return http::plain_text_reply(413, "Failed to buffer the request body: length limit exceeded");
  // The same body may pass once others have given their memory back.
  if (fault == http::BodyFault::NoMemory) return into_response(RequestError::ResourcesExhausted);
  return http::plain_text_reply(400, "Failed to buffer the request body");
}

bool has_json_content_type(const http::Request& request) {
  // A request without a content type is not JSON.
  return request.content_type && http::is_json_media_type(*request.content_type);
}

logging::Span open_span(const RouteSpec& spec, std::shared_ptr<logging::LineLimit> lines,
                        const std::function<std::string(std::string_view)>& field_text) {
  if (!spec.span.open || !logging::enabled(logging::Level::Info, spec.target))
    return logging::Span().limited(std::move(lines));
  std::vector<logging::Field> fields;
  fields.reserve(spec.span.fields.size());
  // field_text is called once per named field, in the spec's order.
  for (const auto& name : spec.span.fields)
    fields.push_back(logging::Field{name, common::shortened(field_text(name), kSpanFieldLimit)});
  return logging::Span(spec.target, spec.name, std::move(fields)).limited(std::move(lines));
}

namespace {

// The counts due at `when` are written then unless a failure wrote them
// already; should the runtime go first, the route writes them as it goes.
void report_left_out_at(const boost::asio::any_io_executor& executor, std::shared_ptr<FailureLog> failures,
                        FailureLog::Clock::time_point when) {
  // The lambda holds the timer's shared_ptr, which keeps the timer alive until its wait ends; the
  // error is ignored, so a cancelled wait still reports.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, when);
  timer->async_wait(
      [timer, failures = std::move(failures)](const boost::system::error_code&) { failures->report_due(); });
}

}  // namespace

void report_lines_left_out(const boost::asio::any_io_executor& executor, const std::shared_ptr<FailureLog>& failures) {
  runtime::report_left_out_when_due(executor, failures->lines());
}

http::Reply fail(const RouteSpec& spec, const std::shared_ptr<FailureLog>& failures,
                 const boost::asio::any_io_executor& executor, const logging::Span& span, RequestError error,
                 bool abnormal) {
  // Without an error event and without an abnormal stop, no event is logged and no timer is armed.
  if (!spec.error_event && !abnormal) return into_response(error);
  // A timer is armed only when failed gives back a time at which counts fall due.
  if (auto when = failures->failed(span, error)) report_left_out_at(executor, failures, *when);
  return into_response(error);
}

void check_span_fields(const RouteSpec& spec, int record_index, bool record_has_debug) {
  for (const auto& field : spec.span.fields) {
    // "state" names the shared state, whose debug form RouteTable requires, so it needs no record.
    if (field == "state") continue;
    // For example, fields {"state", "payload"} with no query or JSON record (index -1) pass
    // "state" and throw on "payload".
    if (record_index < 0 || !record_has_debug)
      throw std::logic_error("route " + spec.name + ": span field " + field +
                             " needs a query or JSON body record with a debug form");
  }
}

}  // namespace kestrova_srv::web_api::frame
