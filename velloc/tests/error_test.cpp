/*
 * Checks the velloc error types: the fixed display text of each kind, the debug form that carries
 * an escaped detail, ExportError wrapping parsing and metadata errors, mapping error numbers to
 * ExportError kinds, and the enum codes.
 */
#include "velloc/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velloc {
namespace error_test {

TEST(AcquisitionError, AccessErrorShowsFixedTextAndCarriesDetailInDebugForm) {
  auto e = AcquisitionError::access("failed to read metadata");
  EXPECT_EQ(e.display(), "cannot access some portion of the acquisition");
  EXPECT_EQ(e.debug(), R"(AccessError("failed to read metadata"))");
  // The quote, backslash and newline in the detail come out escaped inside the parentheses.
  EXPECT_EQ(AcquisitionError::access("a\"b\\c\n").debug(), R"(AccessError("a\"b\\c\n"))");
  // A kind without a detail debugs as its bare name, with no parentheses.
  EXPECT_EQ(AcquisitionError(AcquisitionError::Kind::FullChunk).debug(), "FullChunk");
}

TEST(Errors, UnknownVariantsAllDisplayUnknown) {
  EXPECT_EQ(display(ParsingError::Other), "unknown");
  EXPECT_EQ(AcquisitionError(AcquisitionError::Kind::Unknown).display(), "unknown");
  EXPECT_EQ(ExportError(ExportError::Kind::Unknown).display(), "unknown");
}

// Two different kinds share one display text, so display alone cannot tell them apart.
TEST(MetadataError, InvalidNameAndInvalidFormatShareText) {
  EXPECT_EQ(MetadataError(MetadataError::Kind::InvalidName).display(), "invalid metadata format");
  EXPECT_EQ(MetadataError(MetadataError::Kind::InvalidFormat).display(), "invalid metadata format");
  EXPECT_EQ(MetadataError::serialization("bad yaml").display(), "failed to serialized");
}

TEST(ExportError, WrappedErrorsShowTheirOwnFixedText) {
  EXPECT_EQ(ExportError(ParsingError::UnsupportedModel).display(), "error occurred while parsing");
  // Wrapping keeps the original parsing code readable in the parsing field, even though the
  // display text is generic.
  EXPECT_EQ(ExportError(ParsingError::UnsupportedModel).parsing, ParsingError::UnsupportedModel);
  EXPECT_EQ(ExportError(MetadataError::serialization("x")).display(), "error occurred while accessing acquisition");
  EXPECT_EQ(ExportError::csv("oops").display(), "error occurred while exporting as csv");
}

TEST(ExportError, IoErrorsConvertByErrorNumber) {
  struct Case {
    int error_number;
    ExportError::Kind kind;
  } cases[] = {
      {ENOENT, ExportError::Kind::InvalidPath}, {EACCES, ExportError::Kind::AccessDenied},
      {EPERM, ExportError::Kind::AccessDenied}, {EEXIST, ExportError::Kind::Unknown},
      {EINTR, ExportError::Kind::Unknown},
  };
  // Streaming the error number names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(ExportError::from_errno(c.error_number).kind, c.kind) << c.error_number;
}

// Codes are positions in declaration order, starting at zero, so reordering the enumerators
// changes them.
TEST(ParsingError, CodesFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(ParsingError::InvalidParameters), 0);
  EXPECT_EQ(static_cast<int>(ParsingError::Other), 6);
  EXPECT_EQ(static_cast<int>(CalibrationError::InvalidDataShape), 1);
}

}  // namespace error_test
}  // namespace velloc
