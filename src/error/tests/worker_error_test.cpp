/*
 * Checks the debug texts of worker errors, which wrapper kinds implicit conversion reaches, and
 * the texts for dropped worker channels.
 */
#include "error/worker_error.hpp"

#include <gtest/gtest.h>

namespace kestrova_srv::error {
namespace worker_error_test {

TEST(WorkerErrorTest, DebugTexts) {
  struct Case {
    WorkerError error;
    const char* text;
  };
  // The Connection rows are listed unwrapped and rely on implicit conversion, while the other rows
  // wrap explicitly.
  const Case cases[] = {
      {ConnectionWorkerError::NoConnection, "Connection(NoConnection)"},
      {ConnectionWorkerError::ConnectionFailed, "Connection(ConnectionFailed)"},
      {ConnectionWorkerError::SendFailed, "Connection(SendFailed)"},
      {ConnectionWorkerError::DisconnectFailed, "Connection(DisconnectFailed)"},
      {WorkerError(PackageWorkerError::NotInitialized), "Package(NotInitialized)"},
      {WorkerError(StorageWorkerError::InvalidPath), "Storage(InvalidPath)"},
      {WorkerError(StorageWorkerError::OutOfResources), "Storage(OutOfResources)"},
      {WorkerError(StorageWorkerError::CannotStore), "Storage(CannotStore)"},
      {WorkerError(AnswerWorkerError::ReceiveTimeout), "Answer(ReceiveTimeout)"},
      {WorkerError(AnswerWorkerError::SendFailed), "Answer(SendFailed)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug_text(), c.text);
  EXPECT_EQ(debug_name(PackageWorkerError::NotInitialized), "NotInitialized");
  EXPECT_EQ(debug_name(ConnectionWorkerError::SendFailed), "SendFailed");
}

// A connection worker's error converts into the wrapper; the others are only
// wrapped explicitly.
TEST(WorkerErrorTest, ConnectionErrorConverts) {
  const WorkerError error = ConnectionWorkerError::NoConnection;
  EXPECT_EQ(error.kind(), WorkerError::Kind::Connection);
  EXPECT_EQ(error.connection(), ConnectionWorkerError::NoConnection);
  // The accessors of a different kind come back empty, so package() has no value here.
  EXPECT_FALSE(error.package().has_value());
  static_assert(std::is_convertible_v<ConnectionWorkerError, WorkerError>);
  // These compile-time checks hold only the connection error convertible.
  static_assert(!std::is_convertible_v<PackageWorkerError, WorkerError>);
  static_assert(!std::is_convertible_v<StorageWorkerError, WorkerError>);
  static_assert(!std::is_convertible_v<AnswerWorkerError, WorkerError>);
  // Same inner name, different worker.
  EXPECT_NE(WorkerError(ConnectionWorkerError::SendFailed), WorkerError(AnswerWorkerError::SendFailed));
}

TEST(WorkerErrorTest, LinkFailureTexts) {
  EXPECT_EQ(display(WorkerLinkError::Connection), "connection worker request failed; the channels were dropped");
  EXPECT_EQ(display(WorkerLinkError::Package), "package worker request failed; the channels were dropped");
  EXPECT_EQ(display(WorkerLinkError::Storage), "storage worker request failed; the channels were dropped");
}

}  // namespace worker_error_test
}  // namespace kestrova_srv::error
