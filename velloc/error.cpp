/*
 * Turns each error variant into fixed text, and builds an export error from a system error number.
 * The display methods give a short phrase per variant, the free display does the same for a
 * parsing error, and debug gives the variant's name. Only AccessError's debug text shows what a
 * variant carries: its detail, quoted by common::debug_quote. Each switch lists every enumerator
 * and ends with a fallback return, reached only when the value names no enumerator.
 */
#include "velloc/error.hpp"

#include <cerrno>

#include "common/debug_text.hpp"

namespace velloc {

// Each kind maps to one phrase; detail is never shown, so two AccessErrors with different texts
// display alike.
std::string_view AcquisitionError::display() const {
  switch (kind) {
    case Kind::InvalidPath:
      return "invalid path";
    case Kind::AlreadyExists:
      return "already exists";
    case Kind::CreationError:
      return "cannot create acquisition";
    case Kind::AccessError:
      return "cannot access some portion of the acquisition";
    case Kind::IndexOutOfBounds:
      return "bad event index";
    case Kind::FullChunk:
      return "chunk is full";
    case Kind::WriteError:
      return "failed to write data";
    case Kind::MetadataMissing:
      return "metadata must be written before events";
    case Kind::MetadataAlreadyWritten:
      return "cannot write metadata twice";
    case Kind::InvalidMetadata:
      return "invalid metadata";
    case Kind::NoSuchMiscData:
      return "invalid calibration type";
    case Kind::Unknown:
      return "unknown";
    case Kind::OutOfResources:
      return "out of file descriptors or memory";
  }
  return "unknown";
}

// Gives the enumerator's name as written in code; an AccessError adds its detail in parentheses,
// quoted.
std::string AcquisitionError::debug() const {
  switch (kind) {
    case Kind::InvalidPath:
      return "InvalidPath";
    case Kind::AlreadyExists:
      return "AlreadyExists";
    case Kind::CreationError:
      return "CreationError";
    case Kind::AccessError:
      return "AccessError(" + common::debug_quote(detail) + ")";
    case Kind::IndexOutOfBounds:
      return "IndexOutOfBounds";
    case Kind::FullChunk:
      return "FullChunk";
    case Kind::WriteError:
      return "WriteError";
    case Kind::MetadataMissing:
      return "MetadataMissing";
    case Kind::MetadataAlreadyWritten:
      return "MetadataAlreadyWritten";
    case Kind::InvalidMetadata:
      return "InvalidMetadata";
    case Kind::NoSuchMiscData:
      return "NoSuchMiscData";
    case Kind::Unknown:
      return "Unknown";
    case Kind::OutOfResources:
      return "OutOfResources";
  }
  return "Unknown";
}

// InvalidFormat and InvalidName share one phrase, and the SerializationError detail is left out.
std::string_view MetadataError::display() const {
  switch (kind) {
    case Kind::InvalidFormat:
    case Kind::InvalidName:
      return "invalid metadata format";
    case Kind::SerializationError:
      return "failed to serialized";
  }
  return "invalid metadata format";
}

// A free function, as ParsingError is a bare enumeration; Other and a value naming no enumerator
// both read unknown.
std::string_view display(ParsingError error) {
  switch (error) {
    case ParsingError::InvalidParameters:
      return "provided parameters are invalid";
    case ParsingError::UnexpectedLength:
      return "unexpected length of data";
    case ParsingError::InvalidChannel:
      return "invalid channel number";
    case ParsingError::InvalidWindow:
      return "invalid window label";
    case ParsingError::MissingData:
      return "required data missing when parsing";
    case ParsingError::UnsupportedModel:
      return "data is from an unsupported board model";
    case ParsingError::Other:
      return "unknown";
  }
  return "unknown";
}

// ENOENT becomes InvalidPath, EACCES and EPERM both become AccessDenied, and every other number,
// zero included, becomes Unknown.
ExportError ExportError::from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return ExportError(Kind::InvalidPath);
    case EACCES:
    case EPERM:
      return ExportError(Kind::AccessDenied);
    default:
      return ExportError(Kind::Unknown);
  }
}

// CsvError, ParsingError and MetadataError show only a fixed phrase, not the text, code or
// metadata error they carry.
std::string_view ExportError::display() const {
  switch (kind) {
    case Kind::InvalidPath:
      return "invalid path";
    case Kind::AccessDenied:
      return "file access was denied";
    case Kind::InvalidFormat:
      return "invalid format";
    case Kind::InvalidOptions:
      return "specified options are invalid for the data being exported";
    case Kind::CsvError:
      return "error occurred while exporting as csv";
    case Kind::ParsingError:
      return "error occurred while parsing";
    case Kind::MetadataError:
      return "error occurred while accessing acquisition";
    case Kind::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace velloc
