#include "velloc/python_api/export.hpp"

#include <variant>

#include "common/python/convert.hpp"
#include "velloc/export/export_csv.hpp"
#include "velloc/python_api/acquisition.hpp"
#include "velloc/python_api/exceptions.hpp"

namespace velloc::python_api {
namespace py = pybind11;

namespace {

// The outcome formed without the interpreter lock and raised after taking it back.
using Outcome = std::variant<std::monostate, MetadataError, ExportError>;

Outcome run_export(const acquisition::Acquisition& acq, const std::vector<std::uint64_t>& indices,
                   const std::filesystem::path& out_dir, bool pedestals_correction) {
  auto metadata = acq.metadata();
  if (!metadata) return std::move(metadata).error();
  Params params = metadata->params();
  std::optional<calibration::Pedestals> pedestals;
  if (pedestals_correction) pedestals = csv::extract_pedestals(acq);
  auto corrections = calibration::Corrections(std::move(params)).pedestals(std::move(pedestals));
  auto status = csv::export_csv_from_acq(acq, indices, corrections, out_dir, csv::kDefaultChunkSize);
  if (!status) return std::move(status).error();
  return {};
}

}  // namespace

void export_csv(const py::object& acq, const py::object& indices, const py::object& out_dir,
                const py::object& pedestals_correction) {
  PyAcquisition& source = to_acquisition(acq, "acq");
  auto index_list = convert::to_indices(indices, "indices");
  auto out = convert::to_path(out_dir, "out_dir");
  bool correct = convert::to_bool(pedestals_correction, "pedestals_correction");
  acquisition::Acquisition handle = source.inner;

  Outcome outcome;
  {
    py::gil_scoped_release release;
    outcome = run_export(handle, index_list, out, correct);
  }
  if (auto* e = std::get_if<MetadataError>(&outcome)) exceptions::raise_metadata_error(*e);
  if (auto* e = std::get_if<ExportError>(&outcome)) exceptions::raise_export_error(*e);
}

}  // namespace velloc::python_api
