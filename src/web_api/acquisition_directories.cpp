#include "web_api/acquisition_directories.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/blocking_pool.hpp"
#include "runtime/run_blocking.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/metadata.hpp"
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
using velloc::acquisition::Metadata;
using velloc::acquisition::util::lies_inside;
using velloc::acquisition::util::path_below_root;

bool at_or_below(const fs::path& path, const fs::path& directory) {
  return path == directory || lies_inside(path, directory);
}

// A name made of nothing but "." and empty components designates the root,
// which always exists.
bool names_root(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  for (const fs::path& part : fs::path(name))
    if (!part.empty() && part != ".") return false;
  return true;
}

Outcome<Null> create_below(const fs::path& root, const std::string& name, std::string metadata_text) {
  auto metadata = Metadata::try_from(std::move(metadata_text));
  if (!metadata.ok()) return Err{RequestError::InvalidArguments};
  if (names_root(name)) return Err{RequestError::AlreadyExists};
  auto path = path_below_root(root, name);
  if (!path.ok()) return Err{RequestError::InvalidAcquisitionName};

  auto created = Acquisition::create(*path, *metadata);
  if (created.ok()) return Null{};
  switch (created.error().kind) {
    case AcquisitionError::Kind::InvalidPath:
      return Err{RequestError::InvalidAcquisitionName};
    case AcquisitionError::Kind::AlreadyExists:
      return Err{RequestError::AlreadyExists};
    case AcquisitionError::Kind::CreationError: {
      // The directory was made but holds no metadata: left there, the name
      // would answer "already exists" without ever being an acquisition.
      std::error_code ignored;
      fs::remove_all(*path, ignored);
      return Err{RequestError::Unknown};
    }
    default:
      return Err{RequestError::Unknown};
  }
}

// The resolved directory that DELETE removes: it exists and lies strictly
// inside the resolved root, compared by whole components.
Outcome<fs::path> removal_target(const fs::path& root, const std::string& name) {
  if (name.find('\0') != std::string::npos) return Err{RequestError::InvalidAcquisitionName};
  std::error_code error;
  const fs::path resolved_root = fs::canonical(root, error);
  if (error) return Err{RequestError::InvalidAcquisitionName};
  fs::path target = fs::canonical(root / name, error);
  if (error) return Err{RequestError::InvalidAcquisitionName};
  if (!fs::is_directory(target, error) || !lies_inside(target, resolved_root))
    return Err{RequestError::NoSuchAcquisition};
  return target;
}

// What a move works on, once both names passed the check and the source is an
// acquisition: the handle and the resolved source and destination.
struct MovePlan {
  Acquisition source;
  fs::path source_directory;
  fs::path destination;
  fs::path destination_resolved;
};

Outcome<MovePlan> plan_move(const fs::path& root, const std::string& source_name, const std::string& dest_name) {
  auto source = path_below_root(root, source_name);
  if (!source.ok()) return Err{RequestError::InvalidAcquisitionName};
  auto destination = path_below_root(root, dest_name);
  if (!destination.ok()) return Err{RequestError::InvalidArguments};
  auto acq = Acquisition::open(*source);
  if (!acq.ok()) return Err{RequestError::InvalidAcquisitionName};
  std::error_code error;
  fs::path source_directory = fs::canonical(*source, error);
  if (error) return Err{RequestError::InvalidAcquisitionName};
  fs::path destination_resolved = fs::weakly_canonical(*destination, error);
  if (error) return Err{RequestError::InvalidArguments};
  return MovePlan{std::move(acq).value(), std::move(source_directory), std::move(destination).value(),
                  std::move(destination_resolved)};
}

Outcome<Null> carry_out(MovePlan plan) {
  auto moved = plan.source.move_to(std::move(plan.destination));
  if (moved.ok()) return Null{};
  const auto kind = moved.error().kind;
  if (kind == AcquisitionError::Kind::InvalidPath || kind == AcquisitionError::Kind::AlreadyExists)
    return Err{RequestError::InvalidArguments};
  return Err{RequestError::Unknown};
}

}  // namespace

asio::awaitable<Outcome<Null>> create(ServerState state, Query<models::AcquisitionName> query,
                                      Json<models::AcquisitionMetadata> body) {
  auto job = [root = state.root(), name = std::move(query->name), text = std::move(body->metadata)]() mutable {
    return create_below(root, name, std::move(text));
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

// The storage worker first lets go of the directory: an output at or below it
// is stopped and its writer has ended before anything is removed. No output can
// be chosen there between the release and the removal.
asio::awaitable<Outcome<Null>> remove(ServerState state, Query<models::AcquisitionName> payload, logging::Span span) {
  const auto held = co_await state.output_directories().lock();
  auto resolve = [root = state.root(), name = payload->name] { return removal_target(root, name); };
  auto target = co_await runtime::run_blocking(std::move(resolve));
  if (!target.ok()) co_return Err{target.error()};

  fs::path directory = *target;
  auto released = co_await state.workers().storage_worker().release(std::move(directory));
  if (!released.ok()) co_return Err{worker_link_failed(kTarget, span, released.error())};
  if (!*released) {
    logging::emit(logging::Level::Warn, kTarget, span, "A writer below the directory did not end; nothing was removed");
    co_return Err{RequestError::Unknown};
  }

  auto erase = [directory = std::move(target).value()] {
    std::error_code error;
    fs::remove_all(directory, error);
    return !error;
  };
  const bool erased = co_await runtime::run_blocking(std::move(erase));
  if (!erased) co_return Err{RequestError::Unknown};
  co_return Null{};
}

// The output acquisition is not moved (its writer would go on below a path
// that no longer exists); a move onto itself changes nothing. No output can be
// chosen in the source between the look at the output and the rename.
asio::awaitable<Outcome<Null>> move_acquisition(ServerState state, Query<models::AcquisitionMoveRequest> query) {
  const auto held = co_await state.output_directories().lock();
  auto plan_job = [root = state.root(), request = *query] {
    return plan_move(root, request.source_name, request.dest_name);
  };
  auto plan = co_await runtime::run_blocking(std::move(plan_job));
  if (!plan.ok()) co_return Err{plan.error()};
  if (plan->destination_resolved == plan->source_directory) co_return Null{};

  auto output = co_await state.workers().storage_worker().output_directory();
  if (!output.ok()) {
    // No span and no ERROR event of its own: the broken link still gets its line.
    const RequestError failed = worker_link_failed(kTarget, logging::Span(), output.error());
    logging::error_event(kTarget, logging::Span(), display(failed));
    co_return Err{failed};
  }
  if (*output && at_or_below(**output, plan->source_directory)) co_return Err{RequestError::InvalidArguments};

  auto move_job = [plan = std::move(plan).value()]() mutable { return carry_out(std::move(plan)); };
  co_return co_await runtime::run_blocking(std::move(move_job));
}

asio::awaitable<models::AcquisitionList> list(ServerState state) {
  fs::path root = state.root();
  asio::any_io_executor blocking = runtime::blocking_pool().get_executor();
  auto found = co_await velloc::acquisition::util::list_acquisitions_async(std::move(root), std::move(blocking));
  models::AcquisitionList listing;
  listing.acquisitions.reserve(found.size());
  for (const Acquisition& acq : found) {
    auto name = acq.name();
    if (name.ok()) listing.acquisitions.push_back(std::move(name).value());  // names that are not text are left out
  }
  co_return listing;
}

}  // namespace kestrova_srv::web_api::acquisition
