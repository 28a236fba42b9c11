/*
 * Tests how a model text is turned into an event type. with_event_type looks the text up and calls
 * a caller-supplied templated lambda with the chosen event type E and its parse function Parse.
 * The lambda decides what to return. selected() reduces that choice to a layout name, so the tests
 * can check where each of the ten texts leads and that only exact text matches. They also check
 * that an unknown model's error is converted into the lambda's own error type, and that the
 * dispatched Parse really decodes bytes.
 */
#include "velloc/parsing/model_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "velloc/parsing/tests/event_bytes.hpp"

namespace velloc::parsing {
namespace model_table_test {

using testing::make_params;
using testing::WordWriter;

// The event type a model selects, by name, or the dispatch's error.
common::Result<std::string, ParsingError> selected(std::string_view model) {
  // The lambda's body is instantiated once for every table entry, so its return type is fixed up
  // front and every instantiation must agree with it.
  return with_event_type(
      model, []<class E, auto Parse>()->common::Result<std::string, ParsingError> {
        // Each Parse must take Bytes and Params and return Result<E, ParsingError>, so a table
        // entry that pairs an event type with a parse returning some other type stops the build
        // here.
        static_assert(
            std::is_same_v<decltype(Parse(Bytes{}, std::declval<const Params&>())), common::Result<E, ParsingError>>);
        if constexpr (std::is_same_v<E, Quenmarv3Event>) return std::string("quenmarv3");
        if constexpr (std::is_same_v<E, MarlquinEvent>) return std::string("marlquin");
        if constexpr (std::is_same_v<E, Plessorv2Event>) return std::string("plessorv2");
        if constexpr (std::is_same_v<E, Tilsarv3Event>) return std::string("tilsarv3");
        if constexpr (std::is_same_v<E, Tilsarv3SEvent>) return std::string("tilsarv3s");
        if constexpr (std::is_same_v<E, Vembrelv1Event>) return std::string("vembrelv1");
        if constexpr (std::is_same_v<E, Gostrelv1Event>) return std::string("gostrelv1");
        if constexpr (std::is_same_v<E, DorvelEvent>) return std::string("dorvel");
        if constexpr (std::is_same_v<E, SkellanEvent>) return std::string("skellan");
        // Reached only for an event type not listed above, so a new layout shows up as a "?"
        // mismatch at run time rather than as a build error.
        return std::string("?");
      });
}

// The whole list is compared, so its order matters as well as its contents; both marlquin texts
// sit next to each other, second and third.
TEST(ModelTable, ListsTheTenModelsInOrder) {
  const std::vector<std::string_view> expected = {"quenmarv3", "marlquin_plessor", "marlquin_tilsar",  "plessorv2",
                                                  "tilsarv3",  "tilsarv3s",        "vembrelv1_evalr2", "gostrel",
                                                  "dorvel",    "skellan"};
  EXPECT_EQ(std::vector<std::string_view>(kModelTexts.begin(), kModelTexts.end()), expected);
}

TEST(ModelTable, SelectsTheLayoutByWholeText) {
  struct Case {
    const char* model;
    const char* layout;
  };
  // Texts and layouts are not one to one: both marlquin texts select MarlquinEvent, and "gostrel"
  // selects Gostrelv1Event although the text carries no version.
  const std::vector<Case> cases = {
      {"quenmarv3", "quenmarv3"},
      {"marlquin_plessor", "marlquin"},
      {"marlquin_tilsar", "marlquin"},
      {"plessorv2", "plessorv2"},
      {"tilsarv3", "tilsarv3"},
      {"tilsarv3s", "tilsarv3s"},
      {"vembrelv1_evalr2", "vembrelv1"},
      {"gostrel", "gostrelv1"},
      {"dorvel", "dorvel"},
      {"skellan", "skellan"},
  };
  for (const auto& c : cases) {
    const auto got = selected(c.model);
    ASSERT_TRUE(got.ok()) << c.model;
    EXPECT_EQ(*got, c.layout) << c.model;
  }
}

TEST(ModelTable, OtherTextsAreUnsupported) {
  // Matching is exact and case-sensitive. A capital letter, a space on either side, a prefix, the
  // layout's own name "gostrelv1" and the empty text are all refused.
  for (const char* model : {"Tilsarv3", "tilsarv3 ", " tilsarv3", "tilsarv", "vembrelv2_eval", "gostrelv1", ""}) {
    const auto got = selected(model);
    ASSERT_FALSE(got.ok()) << model;
    EXPECT_EQ(got.error(), ParsingError::UnsupportedModel) << model;
  }
}

TEST(ModelTable, ErrorsConvertToTheCallersErrorType) {
  // The lambda never runs for an unknown text. The UnsupportedModel error is wrapped into the
  // lambda's error type, here ExportError, so callers need no conversion of their own.
  const auto got = with_event_type(
      "unknown", []<class E, auto Parse>()->common::Result<int, ExportError> { return 1; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ExportError(ParsingError::UnsupportedModel));
}

TEST(ModelTable, DispatchRunsTheSelectedParse) {
  // One tilsarv3-shaped event: header, one block of channel 1, a trailing word.
  WordWriter w;
  // Three header words, a block header, four samples and a trailing word. The expected values are
  // half the stored words, so the sample 2 decodes as 1.
  w.words({0, 0, 0, 0x0A0A, 2, 4, 6, 8, 0});
  const auto parse_as = [&](std::string model) {
    // Two channels, eight windows, four samples per block, the same for both models.
    const Params params = make_params(model, 2, 8, 4);
    return with_event_type(
        model, [&]<class E, auto Parse>()->common::Result<std::vector<float>, ParsingError> {
          auto event = Parse(w.view(), params);
          if (!event) return common::Err{event.error()};
          return event->data()[1];
        });
  };
  const auto tilsar = parse_as("tilsarv3");
  const auto plessor = parse_as("plessorv2");
  ASSERT_TRUE(tilsar.ok());
  ASSERT_TRUE(plessor.ok());
  EXPECT_EQ(*tilsar, (std::vector<float>{1, 2, 3, 4}));
  // The two texts select different event types, yet they must read this event identically on
  // channel 1.
  EXPECT_EQ(*plessor, *tilsar);
}

}  // namespace model_table_test
}  // namespace velloc::parsing
