// The board models whose events the library can parse, each with its event type
// and parse function. Callers dispatch on the model text of an acquisition:
//
//   with_event_type(params.model(), [&]<class E, auto Parse>() -> common::Result<R, Err> {
//     auto event = Parse(bytes, params); ...
//   });
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "velloc/event.hpp"
#include "velloc/parsing/dorvel.hpp"
#include "velloc/parsing/gostrelv1.hpp"
#include "velloc/parsing/marlquin.hpp"
#include "velloc/parsing/plessorv2.hpp"
#include "velloc/parsing/quenmarv3.hpp"
#include "velloc/parsing/skellan.hpp"
#include "velloc/parsing/tilsarv3.hpp"
#include "velloc/parsing/tilsarv3s.hpp"
#include "velloc/parsing/vembrelv1.hpp"

namespace velloc::parsing {

// One row: the model text, the event type it selects and that type's parse.
template <class E, auto Parse>
struct ModelRow {
  using event_type = E;
  static constexpr auto parse = Parse;
  std::string_view model;
};

// Compared in this order, whole text against whole text. Both marlquin models
// share one layout.
inline constexpr auto kModelTable = std::tuple{
    ModelRow<Quenmarv3Event, &quenmarv3::parse_into>{"quenmarv3"},
    ModelRow<MarlquinEvent, &marlquin::parse_into>{"marlquin_plessor"},
    ModelRow<MarlquinEvent, &marlquin::parse_into>{"marlquin_tilsar"},
    ModelRow<Plessorv2Event, &plessorv2::parse_into>{"plessorv2"},
    ModelRow<Tilsarv3Event, &tilsarv3::parse_into>{"tilsarv3"},
    ModelRow<Tilsarv3SEvent, &tilsarv3s::parse_into>{"tilsarv3s"},
    ModelRow<Vembrelv1Event, &vembrelv1::parse_into>{"vembrelv1_evalr2"},
    ModelRow<Gostrelv1Event, &gostrelv1::parse_into>{"gostrel"},
    ModelRow<DorvelEvent, &dorvel::parse_into>{"dorvel"},
    ModelRow<SkellanEvent, &skellan::parse_into>{"skellan"},
};

inline constexpr std::size_t kModelCount = std::tuple_size_v<std::remove_const_t<decltype(kModelTable)>>;

// The model texts in table order.
inline constexpr std::array<std::string_view, kModelCount> kModelTexts =
    std::apply([](const auto&... row) { return std::array<std::string_view, kModelCount>{row.model...}; }, kModelTable);

// Calls `f.template operator()<E, Parse>()` for the first row whose model text
// equals `model` and returns its result; ParsingError::UnsupportedModel when no
// row matches. `f` returns the same Result type for every row, with an error type
// constructible from ParsingError.
template <class F>
auto with_event_type(std::string_view model, F&& f) {
  using First = std::tuple_element_t<0, std::remove_const_t<decltype(kModelTable)>>;
  using R = decltype(f.template operator()<typename First::event_type, First::parse>());
  std::optional<R> out;
  std::apply(
      [&](const auto&... row) {
        (void)((row.model == model &&
                (out.emplace(f.template operator()<typename std::decay_t<decltype(row)>::event_type,
                                                   std::decay_t<decltype(row)>::parse>()),
                 true)) ||
               ...);
      },
      kModelTable);
  if (out) return std::move(*out);
  return R(common::Err{ParsingError::UnsupportedModel});
}

}  // namespace velloc::parsing
