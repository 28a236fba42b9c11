/*
 * Tests that events reach only attached Capture objects, each recording level, target, message,
 * fields, the enclosing span chain and a formatted line. Captures nest, and a span copied to
 * another thread keeps its events inside it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testsupport/log_capture.hpp"

namespace logging {
namespace capture_test {

using testing::ElementsAre;
using testing::HasSubstr;

// This executable installs nothing process-wide: only captures see events.
TEST(Capture, RecordsEventsWithTheirSpansAndFields) {
  Capture capture;
  const Span open("velloc::acquisition", "open", {{"path", "\"/data/a\""}});
  // The child's chain runs outermost first, so spans[0] is "open" and spans[1] is "read_chunk".
  const Span chunk = open.child("velloc::acquisition::chunk", "read_chunk", {{"index", "3"}});

  emit(Level::Debug, "velloc::acquisition::chunk", chunk, "Reading", {{"bytes", "16"}});
  error_event("velloc::acquisition", open, "Acquisition is missing metadata");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  const CapturedEvent& first = events[0];
  EXPECT_EQ(first.level, Level::Debug);
  EXPECT_EQ(first.target, "velloc::acquisition::chunk");
  EXPECT_EQ(first.message, "Reading");
  EXPECT_EQ(first.field("bytes"), "16");
  EXPECT_EQ(first.field("missing"), std::nullopt);
  ASSERT_EQ(first.spans.size(), 2u);
  EXPECT_EQ(first.spans[0].name, "open");
  EXPECT_EQ(first.spans[1].name, "read_chunk");
  EXPECT_EQ(first.spans[1].fields[0].value, "3");
  // Spans print as name{fields} joined by colons before the target, message and event fields.
  EXPECT_THAT(first.line, HasSubstr("open{path=\"/data/a\"}:read_chunk{index=3}: velloc::acquisition::chunk: "
                                    "Reading bytes=16"));

  EXPECT_EQ(events[1].level, Level::Error);
  // The error text is not the message, yet errors() lists it.
  EXPECT_EQ(events[1].message, "");
  EXPECT_THAT(capture.errors(), ElementsAre("Acquisition is missing metadata"));
}

// Spans travel with the work, not with the thread: a task that resumes on
// another thread still logs inside the span it was given.
TEST(Capture, SpanPassedToAnotherThreadStaysAttached) {
  Capture capture;
  const Span worker("kestrova_srv::workers", "run", {{"worker", "storage"}});
  // The lambda holds its own copy of the span, so the other thread's event still falls inside
  // "run".
  std::thread([worker] { emit(Level::Info, "kestrova_srv::workers", worker, "Started"); }).join();

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].in_span("run"));
}

TEST(Capture, SeesEventsOnlyWhileAttached) {
  // With no capture attached, not even Error is enabled.
  EXPECT_FALSE(enabled(Level::Error, "kestrova_srv"));
  emit(Level::Error, "kestrova_srv", Span(), "before");  // goes nowhere, and must not fail
  {
    Capture outer;
    {
      Capture inner;
      EXPECT_TRUE(enabled(Level::Debug, "any::target"));
      emit(Level::Info, "kestrova_srv", Span(), "both");
      EXPECT_EQ(inner.lines().size(), 1u);
    }
    emit(Level::Info, "kestrova_srv", Span(), "outer only");
    // Both events reached outer: each attached capture sees every event, and inner only while it
    // lived.
    EXPECT_EQ(outer.events().size(), 2u);
    outer.clear();
    EXPECT_TRUE(outer.events().empty());
  }
  EXPECT_FALSE(enabled(Level::Error, "kestrova_srv"));
}

}  // namespace capture_test
}  // namespace logging
