#include "web_api/acquisition_directories.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_blocking.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/metadata.hpp"
#include "velloc/acquisition/tree_walk.hpp"
#include "velloc/acquisition/util.hpp"
#include "velloc/acquisition/util_async.hpp"
#include "web_api/worker_link.hpp"

namespace kestrova_srv::web_api::acquisition {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Err;
using velloc::AcquisitionError;
using velloc::acquisition::Acquisition;
using velloc::acquisition::Directory;
using velloc::acquisition::Metadata;
using velloc::acquisition::RootDir;
using velloc::acquisition::short_of_resources;

// What each route holds open on a client's behalf at any one moment, at most:
// taken from the descriptors clients may hold for the whole of its work, once
// its turn has come. (The root's own descriptor is the server's.)
// Creating: the parent, the new directory and its metadata file being written.
constexpr std::size_t kCreateDescriptors = 3;
// Deleting: the parent and the directory removed and, beside them, the walk
// that removes what lies below (before it, the storage worker's walk up from
// each writer's directory, two at a time, to tell whether it lies below; after
// it, the directories that event reads kept, one at a time).
constexpr std::size_t kDeleteDescriptors = 2 + std::max<std::size_t>(2, velloc::acquisition::kWalkDescriptors);
// Moving: the source and, beside it, the parents it leaves and enters (or
// one of them and the source's metadata entry, or the walk up from the
// output's directory, two at a time; after it, the directories that event
// reads kept, one at a time).
constexpr std::size_t kMoveDescriptors = 3;

bool out_of_resources(const AcquisitionError& error) { return error.kind == AcquisitionError::Kind::OutOfResources; }

// A name made of nothing but "." and empty components designates the root,
// which always exists.
bool names_root(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  for (const fs::path& part : fs::path(name))
    if (!part.empty() && part != ".") return false;
  return true;
}

Outcome<Null> create_below(const RootDir& root, const std::string& name, std::string metadata_text,
                           const logging::Span& span) {
  auto metadata = Metadata::try_from(std::move(metadata_text));
  if (!metadata.ok()) return Err{RequestError::InvalidArguments};
  if (names_root(name)) return Err{RequestError::AlreadyExists};
  auto relative = RootDir::lexically_below(name);
  if (!relative.ok()) return Err{RequestError::InvalidAcquisitionName};

  auto created = Acquisition::create_below(root, *relative, *metadata, span);
  if (created.ok()) return Null{};
  switch (created.error().kind) {
    case AcquisitionError::Kind::InvalidPath:
      return Err{RequestError::InvalidAcquisitionName};
    case AcquisitionError::Kind::AlreadyExists:
      return Err{RequestError::AlreadyExists};
    case AcquisitionError::Kind::OutOfResources:
      return Err{RequestError::ResourcesExhausted};
    default:
      return Err{RequestError::Unknown};
  }
}

// What DELETE removes: the directory the name designates below the root,
// found without a link, as the entry `name` of `parent`.
struct Removal {
  Directory parent;
  std::string name;
  Directory target;
};

// Why the directory the name designates was not found: nothing there, a link,
// or not a directory.
RequestError not_found(int error) {
  if (short_of_resources(error)) return RequestError::ResourcesExhausted;
  if (error == ELOOP || error == EXDEV || error == ENOTDIR) return RequestError::NoSuchAcquisition;
  return RequestError::InvalidAcquisitionName;
}

Outcome<Removal> removal_target(const RootDir& root, const std::string& name) {
  if (name.find('\0') != std::string::npos) return Err{RequestError::InvalidAcquisitionName};
  // The root itself, and names that climb, designate nothing below the root.
  auto relative = RootDir::lexically_below(name);
  if (!relative.ok()) return Err{RequestError::NoSuchAcquisition};
  auto parent = root.directory(relative->parent_path());
  if (!parent.ok())
    return Err{parent.error() == ENOTDIR ? RequestError::InvalidAcquisitionName : not_found(parent.error())};
  auto target = parent->subdirectory(relative->filename());
  if (!target.ok()) return Err{not_found(target.error())};
  return Removal{std::move(parent).value(), relative->filename().native(), std::move(target).value()};
}

// What a move works on, once both names passed the check and the source is an
// acquisition: the handle holding the source and the destination below the root.
struct MovePlan {
  Acquisition source;
  fs::path destination;
  bool onto_itself = false;
};

Outcome<MovePlan> plan_move(const std::shared_ptr<const RootDir>& root, const std::string& source_name,
                            const std::string& dest_name) {
  auto source = RootDir::lexically_below(source_name);
  if (!source.ok()) return Err{RequestError::InvalidAcquisitionName};
  auto destination = RootDir::lexically_below(dest_name);
  if (!destination.ok()) return Err{RequestError::InvalidArguments};
  auto acq = Acquisition::open_below(root, source_name);
  if (!acq.ok())
    return Err{out_of_resources(acq.error()) ? RequestError::ResourcesExhausted : RequestError::InvalidAcquisitionName};
  const bool onto_itself = *destination == *source;
  return MovePlan{std::move(acq).value(), std::move(destination).value(), onto_itself};
}

// The output acquisition is not moved, nor a directory above it: its writer
// would go on in a directory that no longer has the name it was chosen by.
Outcome<Null> carry_out(MovePlan plan, const RootDir& root, const std::optional<Directory>& output,
                        const logging::Span& span) {
  const auto source = plan.source.location().directory();
  if (!source.ok()) return Err{RequestError::InvalidAcquisitionName};
  const auto source_id = source->id();
  if (output && source_id && output->at_or_below(*source_id)) return Err{RequestError::InvalidArguments};
  auto moved = plan.source.move_below(root, plan.destination, span);
  if (moved.ok()) return Null{};
  switch (moved.error().kind) {
    case AcquisitionError::Kind::InvalidPath:
    case AcquisitionError::Kind::AlreadyExists:
      return Err{RequestError::InvalidArguments};
    case AcquisitionError::Kind::OutOfResources:
      return Err{RequestError::ResourcesExhausted};
    default:
      return Err{RequestError::Unknown};
  }
}

}  // namespace

// The new directory is made and given its metadata while no other change of
// which directory holds what runs: a failure removes only what was made here.
asio::awaitable<Outcome<Null>> create(ServerState state, Query<models::AcquisitionName> query,
                                      Json<models::AcquisitionMetadata> body, logging::Span span) {
  const auto held = co_await state.output_directories().lock();
  const auto descriptors = co_await state.descriptors().claim(kCreateDescriptors);
  if (!descriptors) co_return Err{RequestError::ResourcesExhausted};
  auto job = [root = state.root_dir(), name = std::move(query->name), text = std::move(body->metadata),
              span = std::move(span)]() mutable { return create_below(*root, name, std::move(text), span); };
  co_return co_await runtime::run_blocking(std::move(job));
}

// The storage worker first lets go of the directory: an output at or below it
// is stopped and its writer has ended before anything is removed. When its
// writers do not end within the worker's wait (a slow or hung disk), the
// storage worker keeps the output and the removal is refused (StorageBusy),
// so that the reply tells what happened. No output can
// be chosen there between the release and the removal. The removal walks below
// the descriptor of the directory that was checked, so it never reaches
// through a link put in place of a path component meanwhile.
asio::awaitable<Outcome<Null>> remove(ServerState state, Query<models::AcquisitionName> payload, logging::Span span) {
  const auto held = co_await state.output_directories().lock();
  const auto descriptors = co_await state.descriptors().claim(kDeleteDescriptors);
  if (!descriptors) co_return Err{RequestError::ResourcesExhausted};
  auto resolve = [root = state.root_dir(), name = payload->name] { return removal_target(*root, name); };
  auto target = co_await runtime::run_blocking(std::move(resolve));
  if (!target.ok()) co_return Err{target.error()};

  auto released = co_await state.workers().storage_worker().release(target->target);
  if (!released.ok()) co_return Err{worker_link_failed(kTarget, span, released.error())};
  if (!*released) {
    logging::emit(logging::Level::Warn, kTarget, span, "A writer below the directory did not end; nothing was removed");
    co_return Err{RequestError::StorageBusy};
  }

  // Event reads keep chunk files open between requests: they are let go of
  // before the reply, so that the space is free when the client hears of it.
  auto erase = [removal = std::move(target).value(), state] {
    const int error = velloc::acquisition::util::remove_tree(removal.parent, removal.name, removal.target);
    state.event_reads().forget_gone(state.root_dir());
    return error;
  };
  const int error = co_await runtime::run_blocking(std::move(erase));
  if (error == 0) co_return Null{};
  logging::emit(logging::Level::Warn, kTarget, span,
                "The directory was not removed completely: " + std::generic_category().message(error));
  co_return Err{short_of_resources(error) ? RequestError::ResourcesExhausted : RequestError::Unknown};
}

// The output acquisition is not moved (its writer would go on in a directory
// that no longer has its name); a move onto itself changes nothing. No output
// can be chosen in the source between the look at the output and the rename.
// It opens no span: `span` only carries the route's limit of lines.
asio::awaitable<Outcome<Null>> move_acquisition(ServerState state, Query<models::AcquisitionMoveRequest> query,
                                                logging::Span span) {
  const auto held = co_await state.output_directories().lock();
  const auto descriptors = co_await state.descriptors().claim(kMoveDescriptors);
  if (!descriptors) {
    logging::error_event(kTarget, span, display(RequestError::ResourcesExhausted));
    co_return Err{RequestError::ResourcesExhausted};
  }
  auto plan_job = [root = state.root_dir(), request = *query] {
    return plan_move(root, request.source_name, request.dest_name);
  };
  auto plan = co_await runtime::run_blocking(std::move(plan_job));
  if (!plan.ok()) {
    // No span and no ERROR event of its own, but running short is worth a line.
    if (plan.error() == RequestError::ResourcesExhausted) logging::error_event(kTarget, span, display(plan.error()));
    co_return Err{plan.error()};
  }
  if (plan->onto_itself) co_return Null{};

  auto output = co_await state.workers().storage_worker().output_directory();
  if (!output.ok()) {
    // No span and no ERROR event of its own: the broken link still gets its line.
    const RequestError failed = worker_link_failed(kTarget, span, output.error());
    logging::error_event(kTarget, span, display(failed));
    co_return Err{failed};
  }

  // What event reads kept under the old name is let go of: it would hold the
  // files until read by that name again.
  auto move_job = [plan = std::move(plan).value(), state, output = std::move(output).value(), span]() mutable {
    auto moved = carry_out(std::move(plan), *state.root_dir(), output, span);
    if (moved.ok()) state.event_reads().forget_gone(state.root_dir());
    return moved;
  };
  auto moved = co_await runtime::run_blocking(std::move(move_job));
  if (!moved.ok() && moved.error() == RequestError::ResourcesExhausted)
    logging::error_event(kTarget, span, display(moved.error()));
  co_return moved;
}

asio::awaitable<Outcome<models::AcquisitionList>> list(ServerState state) {
  const auto descriptors = co_await state.descriptors().claim(velloc::acquisition::util::kListingDescriptors);
  if (!descriptors) co_return Err{RequestError::ResourcesExhausted};
  asio::any_io_executor blocking = runtime::blocking_pool().get_executor();
  auto found = co_await velloc::acquisition::util::list_below_async(state.root_dir(), std::move(blocking));
  if (!found.ok()) co_return Err{RequestError::ResourcesExhausted};
  models::AcquisitionList listing;
  listing.acquisitions.reserve(found->size());
  for (std::string& name : *found) {
    if (common::is_utf8(name)) listing.acquisitions.push_back(std::move(name));  // names that are not text are left out
  }
  co_return listing;
}

}  // namespace kestrova_srv::web_api::acquisition
