#include "web_api/stored_data.hpp"

#include <sys/mman.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/free_space.hpp"
#include "runtime/run_blocking.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/event_reads.hpp"
#include "velloc/acquisition/misc_data_below.hpp"
#include "web_api/acquisition_directories.hpp"
#include "web_api/file_reply.hpp"
#include "web_api/models/acquisition_models.hpp"

namespace kestrova_srv::web_api::acquisition {
namespace {

using common::Err;
using velloc::acquisition::EventReadError;
using velloc::acquisition::EventReads;
using velloc::acquisition::MiscDataFault;
using velloc::acquisition::MiscDataKind;
using velloc::acquisition::RootDir;
using velloc::acquisition::chunk::EventInFile;
using velloc::acquisition::chunk::EventOut;
using velloc::acquisition::chunk::io::Waiting;
using velloc::acquisition::file_io::RegularFile;
using velloc::acquisition::file_io::Replacement;
using namespace boost::asio::experimental::awaitable_operators;

// How much of a misc-data upload is gathered before it goes to the file. Each
// piece costs a trip to the blocking pool and back, two threads' wake-ups,
// which bound an upload of small pieces well below the disk.
constexpr std::size_t kPiece = 256 * 1024;

// What a misc-data request holds open while it is served: the item's file (or
// the new one), and the directory it is opened, renamed or removed in.
constexpr std::size_t kMiscDataDescriptors = 2;

Outcome<MiscDataKind> kind_of(std::string_view type_name) {
  auto kind = MiscDataKind::from_str(type_name);
  if (!kind.ok()) return Err{RequestError::InvalidArguments};
  return *kind;
}

// Whether `more` bytes still leave the reserve free where the replacement is
// written; a file system that cannot say is left to fail the write itself.
bool leaves_reserve(const Replacement& replacement, const common::FreeSpaceReserve& reserve, std::uint64_t more) {
  const auto space = replacement.space();
  return !space.ok() || reserve.admits(*space, more);
}

RequestError request_error(EventReadError error) {
  switch (error) {
    case EventReadError::NoSuchAcquisition:
      return RequestError::NoSuchAcquisition;
    case EventReadError::OutOfResources:
      return RequestError::ResourcesExhausted;
    default:
      return RequestError::EventIndexOutOfBounds;
  }
}

RequestError request_error(MiscDataFault fault) {
  switch (fault) {
    case MiscDataFault::NoSuchAcquisition:
      return RequestError::NoSuchAcquisition;
    case MiscDataFault::NoSuchItem:
      return RequestError::InvalidArguments;
    case MiscDataFault::OutOfResources:
      return RequestError::ResourcesExhausted;
    case MiscDataFault::Failed:
    case MiscDataFault::WouldWait:
      return RequestError::Unknown;
  }
  return RequestError::Unknown;
}

// The item as a reply sent from its open file: memory stays one piece
// whatever the item's size.
Outcome<http::Reply> item_reply(common::Result<RegularFile, MiscDataFault> file, http::DescriptorHold hold) {
  if (!file.ok()) return Err{request_error(file.error())};
  http::Reply reply = http::octet_stream_reply({});
  reply.source = std::make_shared<FileReply>(std::move(file).value(), std::move(hold));
  return reply;
}

// The replacement of the item, once it is begun and, where the body declares
// its length, the body fits above the reserve.
Outcome<Replacement> begin_misc_data(const std::shared_ptr<const RootDir>& root, std::string_view name,
                                     MiscDataKind kind, const common::FreeSpaceReserve& reserve,
                                     std::optional<std::uint64_t> length) {
  auto begun = velloc::acquisition::replace_misc_data_below(root, name, kind);
  if (!begun.ok()) return Err{request_error(begun.error())};
  if (length && !leaves_reserve(*begun, reserve, *length)) return Err{RequestError::InsufficientStorage};
  return std::move(begun).value();
}

// Appends `bytes` when they leave the reserve free.
common::Status<RequestError> append(Replacement& replacement, const common::FreeSpaceReserve& reserve,
                                    std::span<const std::uint8_t> bytes) {
  if (!leaves_reserve(replacement, reserve, bytes.size())) return Err{RequestError::InsufficientStorage};
  auto appended = replacement.append(bytes);
  if (appended.ok()) return {};
  const bool full = appended.error() == std::errc::no_space_on_device || appended.error().value() == EDQUOT;
  if (full) return Err{RequestError::InsufficientStorage};
  return Err{request_error(velloc::acquisition::replacement_fault(replacement, appended.error()))};
}

// Puts the new item in place: an acquisition deleted meanwhile is answered as
// one that is not there.
common::Status<RequestError> commit(Replacement& replacement) {
  auto committed = replacement.commit();
  if (committed.ok()) return {};
  return Err{request_error(velloc::acquisition::replacement_fault(replacement, committed.error()))};
}

// Memory for a piece of an upload, mapped apart from the heap so that its pages
// can go back to the system while the upload waits for its client: an upload
// that stalls then holds only what it received since its last write.
class Piece {
 public:
  Piece() : bytes_(::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  ~Piece() {
    if (valid()) ::munmap(bytes_, kPiece);
  }

  bool valid() const { return bytes_ != MAP_FAILED; }
  std::span<char> bytes() {
    used_ = true;
    return {static_cast<char*>(bytes_), kPiece};
  }
  // Its pages go back; they come again, zeroed, when next written.
  void give_back() {
    if (!used_) return;
    ::madvise(bytes_, kPiece, MADV_DONTNEED);
    used_ = false;
  }

 private:
  void* bytes_;
  bool used_ = false;
};

// Fills `piece` with what of the body has arrived, waiting for the client only
// when `wait` and nothing has arrived (`before_wait` runs first). How much it
// holds (0: nothing arrived without a wait, or, when it waited, the body has
// ended), or nothing when the body broke off.
template <class BeforeWait>
boost::asio::awaitable<std::optional<std::size_t>> fill(std::shared_ptr<http::BodyReader> body, std::span<char> piece,
                                                        bool wait, BeforeWait before_wait) {
  std::size_t filled = 0;
  while (filled < piece.size()) {
    auto ready = body->read_ready(piece.subspan(filled));
    if (!ready.ok()) co_return std::nullopt;
    if (*ready > 0) {
      filled += *ready;
      continue;
    }
    if (!wait || filled > 0) break;
    before_wait();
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
                    {400, "No acquisition with the given name, or the index is out of bounds."},
                    out_of_resources_reply()}};
}

OperationDoc misc_data_doc() {
  return {.summary = "Get misc data from an acquisition",
          .description = "Get misc data from an acquisition",
          .responses = {{200, "Successfully retrieved misc data"},
                        {400, "No acquisition with the given name or no such misc data"},
                        {500, "Server failed to read misc data"},
                        out_of_resources_reply()}};
}

OperationDoc set_misc_data_doc() {
  return {.summary = "Set misc data for an acquisition",
          .description = "Set misc data for an acquisition",
          .responses = {{200, "Successfully set misc data"},
                        {400, "No acquisition with the given name or no such misc data"},
                        {500, "Server failed to write misc data"},
                        out_of_resources_reply(),
                        {507, "The item would leave less free space than the store keeps for events"}},
          .request_body = nlohmann::ordered_json{
              {"description", "Raw misc data"},
              {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}},
              {"required", true}}};
}

// The event as a reply: its bytes, or, for one longer than a read holds, a
// reply sent from its file, which keeps one of the read's descriptors until
// it is closed. Its length is the entry's: a file cut meanwhile cuts the reply
// short, as a broken transfer does.
http::Reply event_reply(EventOut event, http::DescriptorHold& hold) {
  if (!event.in_file) return http::octet_stream_reply(std::move(event.bytes));
  http::Reply reply = http::octet_stream_reply({});
  EventInFile& in_file = *event.in_file;
  reply.source = std::make_shared<FileReply>(std::move(in_file.bin), in_file.offset, in_file.length, hold.split(1));
  return reply;
}

// GET "/acq/event": EventIndexOutOfBounds whenever the event cannot be read,
// past the end or from a chunk that cannot be read alike. A read whose pages
// are in memory is answered at once; only one that would wait for the disk, or
// has to look at the acquisition afresh, goes to the blocking pool.
boost::asio::awaitable<Outcome<http::Reply>> event(ServerState state, Query<models::EventLocator> query) {
  auto hold = co_await state.descriptors().claim(EventReads::kDescriptorsPerRead);
  if (!hold) co_return Err{RequestError::ResourcesExhausted};
  EventReads& reads = state.event_reads();
  EventOut event;
  common::Status<EventReadError> read = Err{EventReadError::WouldWait};
  if (!state.event_read_settings().pool_only) {
    read = reads.read(state.root_dir(), query->acquisition, query->index, event, Waiting::Refused);
  }
  if (!read.ok() && read.error() == EventReadError::WouldWait) {
    auto job = [&] { return reads.read(state.root_dir(), query->acquisition, query->index, event, Waiting::Allowed); };
    read = co_await runtime::run_blocking(std::move(job));
  }
  if (!read.ok()) co_return Err{request_error(read.error())};
  co_return event_reply(std::move(event), *hold);
}

// GET "/acq/misc-data": InvalidArguments also for an item the acquisition
// does not hold; Unknown for one that cannot be read. The item is opened on the
// io thread when nothing on the way needs the disk, else on the blocking pool;
// its descriptors are held until its file is closed, after the reply.
boost::asio::awaitable<Outcome<http::Reply>> misc_data(ServerState state, Query<models::MiscDataLocator> query) {
  const auto kind = kind_of(query->type_name);
  if (!kind.ok()) co_return Err{kind.error()};
  auto hold = co_await state.descriptors().claim(kMiscDataDescriptors);
  if (!hold) co_return Err{RequestError::ResourcesExhausted};
  const std::shared_ptr<const RootDir>& root = state.root_dir();
  auto file = velloc::acquisition::open_misc_data_below(root, query->acquisition, *kind, Waiting::Refused);
  if (!file.ok() && file.error() == MiscDataFault::WouldWait) {
    auto job = [&root, &query, kind = *kind] {
      return velloc::acquisition::open_misc_data_below(root, query->acquisition, kind, Waiting::Allowed);
    };
    file = co_await runtime::run_blocking(std::move(job));
  }
  co_return item_reply(std::move(file), std::move(*hold));
}

// PUT "/acq/misc-data": the body goes to a new file as it arrives, a piece at
// a time, and replaces the item only once it has all arrived and reached the
// disk, so a failed or broken-off upload leaves the earlier item as it was.
// No piece goes to the file that would leave less free than the reserve: the
// board's events need that room more than a client's item does.
boost::asio::awaitable<Outcome<Null>> set_misc_data(ServerState state, Query<models::MiscDataLocator> query,
                                                    BodyStream body) {
  const auto kind = kind_of(query->type_name);
  if (!kind.ok()) co_return Err{kind.error()};
  // Kept until the new file is closed, whether it replaced the item or was dropped.
  const auto hold = co_await state.descriptors().claim(kMiscDataDescriptors);
  if (!hold) co_return Err{RequestError::ResourcesExhausted};
  const common::FreeSpaceReserve& reserve = state.free_space_reserve();
  auto begin = [root = state.root_dir(), &query, kind = *kind, &reserve, length = body.reader->declared_length()] {
    return begin_misc_data(root, query->acquisition, kind, reserve, length);
  };
  auto begun = co_await runtime::run_blocking(std::move(begin));
  if (!begun.ok()) co_return Err{begun.error()};
  Replacement replacement = std::move(begun).value();

  // One piece goes to the file while the next is taken from what has arrived.
  // Once nothing has, the upload is ahead of its client and waits for it
  // holding no piece's pages.
  std::array<Piece, 2> pieces;
  if (!pieces[0].valid() || !pieces[1].valid()) co_return Err{RequestError::ResourcesExhausted};
  auto give_back = [&pieces] {
    for (auto& piece : pieces) piece.give_back();
  };
  std::size_t current = 0;
  std::optional<std::size_t> filled = co_await fill(body.reader, pieces[0].bytes(), true, give_back);
  while (filled && *filled > 0) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pieces[current].bytes().data()),
                                              *filled);
    auto write = [&replacement, &reserve, bytes] { return append(replacement, reserve, bytes); };
    current = 1 - current;
    auto writing = runtime::run_blocking(std::move(write));
    auto reading = fill(body.reader, pieces[current].bytes(), false, give_back);
    auto both = co_await (std::move(writing) && std::move(reading));
    if (!std::get<0>(both).ok()) co_return Err{std::get<0>(both).error()};
    filled = std::get<1>(both);
    if (filled && *filled == 0) filled = co_await fill(body.reader, pieces[current].bytes(), true, give_back);
  }
  // The session answers a body that broke off; the replacement is dropped.
  if (!filled) co_return Err{RequestError::Unknown};
  auto put_in_place = [&replacement] { return commit(replacement); };
  auto committed = co_await runtime::run_blocking(std::move(put_in_place));
  if (!committed.ok()) co_return Err{committed.error()};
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
