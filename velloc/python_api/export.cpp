#include "velloc/python_api/export.hpp"

#include <string>
#include <variant>

#include "common/debug_text.hpp"
#include "common/python/convert.hpp"
#include "velloc/export/export_csv.hpp"
#include "velloc/python_api/acquisition.hpp"
#include "velloc/python_api/exceptions.hpp"

namespace velloc::python_api {
namespace py = pybind11;

namespace {

// The outcome formed without the interpreter lock and raised after taking it back.
using Outcome = std::variant<std::monostate, MetadataError, ExportError>;

// The acquisition's name in a message: as it is when it is UTF-8, else its
// path's debug form without the quotes, so that the message is always text.
std::string shown_name(const acquisition::Acquisition& acq) {
  auto name = acq.name();
  if (name) return *name;
  const std::string quoted = common::debug_path(acq.path());
  return quoted.substr(1, quoted.size() - 2);
}

// Why stored pedestals that were asked for are not applied.
std::string not_applied(const acquisition::Acquisition& acq, const MiscDataError& error) {
  std::string text =
      "export_csv: the pedestals of acquisition '" + shown_name(acq) + "' are not applied, the export is uncorrected: ";
  if (error.kind == MiscDataError::Kind::InvalidMiscData) return text + "the stored item holds None";
  return text + error.detail;
}

// The stored pedestals when asked for; an item that exists but is of no use
// leaves the export uncorrected and its reason in `warning`.
std::optional<calibration::Pedestals> pedestals_of(const acquisition::Acquisition& acq, std::string& warning) {
  auto pedestals = csv::extract_pedestals(acq);
  if (pedestals) return std::move(*pedestals);
  warning = not_applied(acq, pedestals.error());
  return std::nullopt;
}

Outcome run_export(const acquisition::Acquisition& acq, const std::vector<std::uint64_t>& indices,
                   const std::filesystem::path& out_dir, bool pedestals_correction, std::string& warning) {
  auto metadata = acq.metadata();
  if (!metadata) return std::move(metadata).error();
  Params params = metadata->params();
  std::optional<calibration::Pedestals> pedestals;
  if (pedestals_correction) pedestals = pedestals_of(acq, warning);
  auto corrections = calibration::Corrections(std::move(params)).pedestals(std::move(pedestals));
  auto status = csv::export_csv_from_acq(acq, indices, corrections, out_dir, csv::kDefaultChunkSize);
  if (!status) return std::move(status).error();
  return {};
}

}  // namespace

void export_csv(const py::object& acq, const py::object& indices, const py::object& out_dir,
                const py::object& pedestals_correction) {
  exceptions::reserve_thread_state();
  PyAcquisition& source = to_acquisition(acq, "acq");
  auto index_list = convert::to_indices(indices, "indices");
  auto out = convert::to_path(out_dir, "out_dir");
  bool correct = convert::to_bool(pedestals_correction, "pedestals_correction");
  acquisition::Acquisition handle = source.inner;

  Outcome outcome;
  std::string warning;
  {
    py::gil_scoped_release release;
    outcome = run_export(handle, index_list, out, correct, warning);
  }
  if (!warning.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
  if (auto* e = std::get_if<MetadataError>(&outcome)) exceptions::raise_metadata_error(*e);
  if (auto* e = std::get_if<ExportError>(&outcome)) exceptions::raise_export_error(*e);
}

}  // namespace velloc::python_api
