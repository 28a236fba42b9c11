// The error vocabulary of the acquisition library and the reader module. Display
// texts are fixed phrases: they never include what a variant carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velloc {

struct AcquisitionError {
  enum class Kind : std::uint8_t {
    InvalidPath,
    AlreadyExists,
    CreationError,
    AccessError,
    IndexOutOfBounds,
    FullChunk,
    WriteError,
    MetadataMissing,
    MetadataAlreadyWritten,
    InvalidMetadata,
    NoSuchMiscData,
    Unknown,
    // A file or directory could not be opened for want of descriptors or
    // memory: nothing is known of whether it is there.
    OutOfResources,
  };

  Kind kind;
  std::string detail;  // only AccessError carries a text

  AcquisitionError(Kind k) : kind(k) {}
  AcquisitionError(Kind k, std::string text) : kind(k), detail(std::move(text)) {}
  static AcquisitionError access(std::string text) { return {Kind::AccessError, std::move(text)}; }

  std::string_view display() const;
  std::string debug() const;
  bool operator==(const AcquisitionError&) const = default;
};

struct MetadataError {
  enum class Kind : std::uint8_t { InvalidFormat, InvalidName, SerializationError };

  Kind kind;
  std::string detail;  // the YAML reader's or writer's message for SerializationError

  MetadataError(Kind k) : kind(k) {}
  MetadataError(Kind k, std::string text) : kind(k), detail(std::move(text)) {}
  static MetadataError serialization(std::string text) { return {Kind::SerializationError, std::move(text)}; }

  std::string_view display() const;
  bool operator==(const MetadataError&) const = default;
};

// The numeric value is the one-byte code of the variant.
enum class ParsingError : std::uint8_t {
  InvalidParameters = 0,
  UnexpectedLength = 1,
  InvalidChannel = 2,
  InvalidWindow = 3,
  MissingData = 4,
  UnsupportedModel = 5,
  Other = 6,
};

std::string_view display(ParsingError error);

struct ExportError {
  enum class Kind : std::uint8_t {
    InvalidPath,
    AccessDenied,
    InvalidFormat,
    InvalidOptions,
    CsvError,
    ParsingError,
    MetadataError,
    Unknown,
  };

  Kind kind;
  std::string csv_detail;                                                      // CsvError
  velloc::ParsingError parsing = velloc::ParsingError::Other;                  // ParsingError
  velloc::MetadataError metadata{velloc::MetadataError::Kind::InvalidFormat};  // MetadataError

  ExportError(Kind k) : kind(k) {}
  ExportError(velloc::ParsingError e) : kind(Kind::ParsingError), parsing(e) {}
  ExportError(velloc::MetadataError e) : kind(Kind::MetadataError), metadata(std::move(e)) {}
  static ExportError csv(std::string text) {
    ExportError e(Kind::CsvError);
    e.csv_detail = std::move(text);
    return e;
  }
  // An I/O failure by its error number; the number itself is not kept.
  static ExportError from_errno(int error_number);

  std::string_view display() const;
  bool operator==(const ExportError&) const = default;
};

struct MiscDataError {
  enum class Kind : std::uint8_t { InvalidPath, AccessDenied, InvalidMiscData, SerializationError, Unknown };

  Kind kind;
  std::string detail;  // the pickle reader's message for SerializationError

  MiscDataError(Kind k) : kind(k) {}
  MiscDataError(Kind k, std::string text) : kind(k), detail(std::move(text)) {}
  static MiscDataError serialization(std::string text) { return {Kind::SerializationError, std::move(text)}; }
  bool operator==(const MiscDataError&) const = default;
};

// The numeric value is the one-byte code of the variant.
enum class CalibrationError : std::uint8_t {
  PedestalsCorrectionFailed = 0,
  InvalidDataShape = 1,
};

}  // namespace velloc
