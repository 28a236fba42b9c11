#include "web_api/stored_data.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "runtime/run_blocking.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/event_reads.hpp"
#include "web_api/acquisition_directories.hpp"
#include "web_api/models/acquisition_models.hpp"
#include "web_api/named_acquisition.hpp"

namespace kestrova_srv::web_api::acquisition {
namespace {

using common::Err;
using velloc::acquisition::EventReadError;
using velloc::acquisition::EventReads;
using velloc::acquisition::MiscDataKind;
using velloc::acquisition::RootDir;
using velloc::acquisition::chunk::io::Waiting;
using velloc::acquisition::file_io::Replacement;
using namespace boost::asio::experimental::awaitable_operators;

// How much of a misc-data upload is gathered before it goes to the file.
constexpr std::size_t kPiece = 1 << 20;

Outcome<MiscDataKind> kind_of(std::string_view type_name) {
  auto kind = MiscDataKind::from_str(type_name);
  if (!kind.ok()) return Err{RequestError::InvalidArguments};
  return *kind;
}

// What event reads learn of the acquisitions they read, for the next reads.
EventReads& event_reads() {
  static EventReads reads;
  return reads;
}

// Reads on the io thread: false makes every read wait its turn on the blocking
// pool, which tests use to compare the two roads.
bool read_on_io_thread() {
  static const bool allowed = [] {
    const char* text = std::getenv("KESTROVA_EVENT_READS_ON_POOL");
    return text == nullptr || std::string_view(text) != "1";
  }();
  return allowed;
}

RequestError request_error(EventReadError error) {
  switch (error) {
    case EventReadError::NoSuchAcquisition:
      return RequestError::NoSuchAcquisition;
    case EventReadError::OutOfResources:
      return RequestError::OutOfResources;
    default:
      return RequestError::EventIndexOutOfBounds;
  }
}

// The item as a reply sent from its open file: memory stays one piece
// whatever the item's size.
Outcome<http::Reply> open_misc_data(const std::shared_ptr<const RootDir>& root, std::string_view name,
                                    MiscDataKind kind) {
  auto acquisition = open_named(root, name);
  if (!acquisition.ok()) return Err{acquisition.error()};
  auto file = acquisition->open_misc_data(kind);
  if (!file.ok()) {
    if (file.error().kind == velloc::AcquisitionError::Kind::NoSuchMiscData) return Err{RequestError::InvalidArguments};
    return Err{RequestError::Unknown};
  }
  http::Reply reply = http::octet_stream_reply({});
  reply.file = std::make_shared<const http::FileSlice>(file->fd.release(), 0, file->size);
  return reply;
}

Outcome<Replacement> begin_misc_data(const std::shared_ptr<const RootDir>& root, std::string_view name,
                                     MiscDataKind kind) {
  auto acquisition = open_named(root, name);
  if (!acquisition.ok()) return Err{acquisition.error()};
  auto replacement = acquisition->replace_misc_data(kind);
  if (!replacement.ok()) return Err{RequestError::Unknown};
  return std::move(replacement).value();
}

// Fills `piece` from the body; how much it holds (0 once the body has ended),
// or nothing when the body broke off.
boost::asio::awaitable<std::optional<std::size_t>> fill(std::shared_ptr<http::BodyReader> body, std::span<char> piece) {
  std::size_t filled = 0;
  while (filled < piece.size()) {
    auto got = co_await body->read_some(piece.subspan(filled));
    if (!got.ok()) co_return std::nullopt;
    if (*got == 0) break;
    filled += *got;
  }
  co_return filled;
}

OperationDoc event_doc() {
  return {
      .summary = "Fetch an event from an acquisition.",
      .description = "Fetch an event from an acquisition.\n\nGets a single event from an acquisition as raw binary.",
      .responses = {{200, "Successfully retrieved acquisition information"},
                    {400, "No acquisition with the given name, or the index is out of bounds."}}};
}

OperationDoc misc_data_doc() {
  return {.summary = "Get misc data from an acquisition",
          .description = "Get misc data from an acquisition",
          .responses = {{200, "Successfully retrieved misc data"},
                        {400, "No acquisition with the given name or no such misc data"},
                        {500, "Server failed to read misc data"}}};
}

OperationDoc set_misc_data_doc() {
  return {.summary = "Set misc data for an acquisition",
          .description = "Set misc data for an acquisition",
          .responses = {{200, "Successfully set misc data"},
                        {400, "No acquisition with the given name or no such misc data"},
                        {500, "Server failed to write misc data"}},
          .request_body = nlohmann::ordered_json{
              {"description", "Raw misc data"},
              {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}},
              {"required", true}}};
}

// GET "/acq/event": EventIndexOutOfBounds whenever the event cannot be read,
// past the end or from a chunk that cannot be read alike. A read whose pages
// are in memory is answered at once; only one that would wait for the disk, or
// has to look at the acquisition afresh, goes to the blocking pool.
boost::asio::awaitable<Outcome<RawBytes>> event(ServerState state, Query<models::EventLocator> query) {
  RawBytes event;
  common::Status<EventReadError> read = Err{EventReadError::WouldWait};
  if (read_on_io_thread()) {
    read = event_reads().read(state.root_dir(), query->acquisition, query->index, event.bytes, Waiting::Refused);
  }
  if (!read.ok() && read.error() == EventReadError::WouldWait) {
    auto job = [&] {
      return event_reads().read(state.root_dir(), query->acquisition, query->index, event.bytes, Waiting::Allowed);
    };
    read = co_await runtime::run_blocking(std::move(job));
  }
  if (!read.ok()) co_return Err{request_error(read.error())};
  co_return event;
}

// GET "/acq/misc-data": InvalidArguments also for an item the acquisition
// does not hold; Unknown for one that cannot be read.
boost::asio::awaitable<Outcome<http::Reply>> misc_data(ServerState state, Query<models::MiscDataLocator> query) {
  const auto kind = kind_of(query->type_name);
  if (!kind.ok()) co_return Err{kind.error()};
  auto job = [root = state.root_dir(), name = std::move(query->acquisition), kind = *kind] {
    return open_misc_data(root, name, kind);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

// PUT "/acq/misc-data": the body goes to a new file as it arrives, a piece at
// a time, and replaces the item only once it has all arrived and reached the
// disk, so a failed or broken-off upload leaves the earlier item as it was.
boost::asio::awaitable<Outcome<Null>> set_misc_data(ServerState state, Query<models::MiscDataLocator> query,
                                                    BodyStream body) {
  const auto kind = kind_of(query->type_name);
  if (!kind.ok()) co_return Err{kind.error()};
  auto begin = [root = state.root_dir(), name = std::move(query->acquisition), kind = *kind] {
    return begin_misc_data(root, name, kind);
  };
  auto begun = co_await runtime::run_blocking(std::move(begin));
  if (!begun.ok()) co_return Err{begun.error()};
  Replacement replacement = std::move(begun).value();

  // One piece goes to the file while the next arrives.
  std::array<std::unique_ptr<char[]>, 2> pieces{std::make_unique_for_overwrite<char[]>(kPiece),
                                                std::make_unique_for_overwrite<char[]>(kPiece)};
  std::size_t current = 0;
  std::optional<std::size_t> filled = co_await fill(body.reader, std::span<char>(pieces[0].get(), kPiece));
  while (filled && *filled > 0) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pieces[current].get()), *filled);
    auto append = [&replacement, bytes] { return replacement.append(bytes).ok(); };
    current = 1 - current;
    auto writing = runtime::run_blocking(std::move(append));
    auto reading = fill(body.reader, std::span<char>(pieces[current].get(), kPiece));
    auto both = co_await (std::move(writing) && std::move(reading));
    if (!std::get<0>(both)) co_return Err{RequestError::Unknown};
    filled = std::get<1>(both);
  }
  // The session answers a body that broke off; the replacement is dropped.
  if (!filled) co_return Err{RequestError::Unknown};
  auto commit = [&replacement] { return replacement.commit().ok(); };
  const bool committed = co_await runtime::run_blocking(std::move(commit));
  if (!committed) co_return Err{RequestError::Unknown};
  co_return Null{};
}

}  // namespace

void add_stored_data_routes(RouteTable<ServerState>& table) {
  table.add({.method = http::Method::Get,
             .path = "/acq/event",
             .target = kTarget,
             .name = "event",
             .span = no_span(),
             .doc = event_doc()},
            &event);
  table.add({.method = http::Method::Get,
             .path = "/acq/misc-data",
             .target = kTarget,
             .name = "misc_data",
             .span = no_span(),
             .doc = misc_data_doc()},
            &misc_data);
  table.add({.method = http::Method::Put,
             .path = "/acq/misc-data",
             .target = kTarget,
             .name = "set_misc_data",
             .span = no_span(),
             .doc = set_misc_data_doc()},
            &set_misc_data);
}

}  // namespace kestrova_srv::web_api::acquisition
