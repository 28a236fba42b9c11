// One table of a record's fields that its query decoder, its OpenAPI description
// and its debug form all read, so that the three cannot drift apart. A table is a
// tuple of typed fields; whether a field is required follows from its member
// type: an optional member is neither required nor refused when null.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "web_api/models/debug_form.hpp"
#include "web_api/models/openapi.hpp"
#include "web_api/models/query_decoder.hpp"

namespace kestrova_srv::web_api::models::fields {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class Record, class Member>
struct Field {
  std::string_view key;  // in queries and JSON objects
  Member Record::*member;
  std::string_view description;  // "" for none
  nlohmann::ordered_json (*schema)();  // of the value; an optional member's is made nullable
  std::string_view member_name;  // in the debug form, which shows the record as declared

  static constexpr bool kRequired = !kIsOptional<Member>;

  // The same member under another key than its own name.
  constexpr Field keyed(std::string_view other_key) const {
    Field renamed = *this;
    renamed.key = other_key;
    return renamed;
  }

  openapi::FieldDoc doc() const {
    nlohmann::ordered_json value = schema();
    if constexpr (!kRequired) value = openapi::nullable(std::move(value));
    return openapi::FieldDoc{key, description, std::move(value), kRequired};
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member, std::string_view description,
                                      nlohmann::ordered_json (*schema)()) {
  return {name, member, description, schema, name};
}

// A member that holds a record of its own names that record in its refusals.
template <class T>
concept NamedRecord = requires { std::string_view{T::kSchemaName}; };

template <class Record, class Member>
void add_to(QueryDecoder& decoder, const Field<Record, Member>& f, Record& record) {
  Member& out = record.*f.member;
  if constexpr (requires { decoder.text(f.key, out); }) {
    decoder.text(f.key, out);
  } else if constexpr (requires { decoder.number(f.key, out); }) {
    decoder.number(f.key, out);
  } else {
    static_assert(kIsOptional<Member> && NamedRecord<typename Member::value_type>,
                  "a query field is a text, an unsigned number or an optional record");
    decoder.record(f.key, Member::value_type::kSchemaName);
  }
}

template <class Record, class... Fields>
common::Result<Record, std::string> decode_query(std::string_view raw_query, const std::tuple<Fields...>& table) {
  Record record;
  QueryDecoder decoder;
  std::apply([&](const auto&... f) { (add_to(decoder, f, record), ...); }, table);
  KESTROVA_TRY(decoder.decode(raw_query));
  return record;
}

template <class... Fields>
std::array<openapi::FieldDoc, sizeof...(Fields)> docs(const std::tuple<Fields...>& table) {
  return std::apply([](const auto&... f) { return std::array<openapi::FieldDoc, sizeof...(Fields)>{f.doc()...}; },
                    table);
}

template <class... Fields>
std::vector<nlohmann::ordered_json> params(const std::tuple<Fields...>& table, std::string_view location) {
  return openapi::params(docs(table), location);
}

template <class... Fields>
nlohmann::ordered_json object_schema(std::string_view description, const std::tuple<Fields...>& table) {
  return openapi::object_schema(description, docs(table));
}

template <class Record, class... Fields>
std::string debug(std::string_view record_name, const Record& record, const std::tuple<Fields...>& table) {
  DebugForm form(record_name);
  std::apply([&](const auto&... f) { (form.field(f.member_name, record.*f.member), ...); }, table);
  return form.str();
}

}  // namespace kestrova_srv::web_api::models::fields
