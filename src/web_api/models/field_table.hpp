// One table of a record's fields that its decoder (query or JSON body), its JSON
// form, its OpenAPI description and its debug form all read, so that they cannot
// drift apart. A table is a tuple of typed fields; whether a field is required
// follows from its member type: an optional member is neither required nor
// refused when null.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "web_api/models/body_refusal.hpp"
#include "web_api/models/debug_form.hpp"
#include "web_api/models/json_body.hpp"
#include "web_api/models/json_text.hpp"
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
  std::string_view description;        // "" for none
  nlohmann::ordered_json (*schema)();  // of the value; an optional member's is made nullable
  std::string_view member_name;        // in the debug form, which shows the record as declared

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
concept NamedRecord = requires {
  std::string_view{T::kSchemaName};
};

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

// A JSON body holds texts and lists of texts only.
template <class Record, class Member>
constexpr BodyField body_field(const Field<Record, Member>& f) {
  if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
    return {f.key, BodyField::Kind::TextList};
  } else {
    static_assert(std::is_same_v<Member, std::string>, "a body field is a text or a list of texts");
    return {f.key, BodyField::Kind::Text};
  }
}

template <class Record, class Member>
void take_body_value(Record& record, const Field<Record, Member>& f, BodyValue& value) {
  record.*f.member = std::get<Member>(std::move(value));
}

template <class Record, class... Fields>
common::Result<Record, BodyRefusal> decode_body(std::string_view body, std::string_view record_name,
                                                const std::tuple<Fields...>& table) {
  const auto shape_fields =
      std::apply([](const auto&... f) { return std::array<BodyField, sizeof...(Fields)>{body_field(f)...}; }, table);
  auto values = read_json_body(body, BodyShape{record_name, shape_fields});
  if (!values) return common::Err{std::move(values).error()};
  Record record;
  std::size_t next = 0;
  std::apply([&](const auto&... f) { (take_body_value(record, f, (*values)[next++]), ...); }, table);
  return record;
}

// The JSON form of a reply member: texts repaired, absent values null.
inline nlohmann::ordered_json json_value(const std::string& text) { return json_text(text); }

template <std::unsigned_integral N>  // bool included
nlohmann::ordered_json json_value(N number) {
  return nlohmann::ordered_json(number);
}

template <class R>
requires requires(const R& r) { r.to_json(); }
nlohmann::ordered_json json_value(const R& record) { return record.to_json(); }

// Descriptions of links and devices, whose texts come from the devices.
template <class R>
requires requires(const R& r) { r.serialize(); }
nlohmann::ordered_json json_value(const R& record) { return repaired(record.serialize()); }

template <class T>
nlohmann::ordered_json json_value(const std::optional<T>& value) {
  return value ? json_value(*value) : nlohmann::ordered_json(nullptr);
}

template <class T>
nlohmann::ordered_json json_value(const std::vector<T>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const T& item : items) list.push_back(json_value(item));
  return list;
}

template <class Record, class... Fields>
nlohmann::ordered_json to_json(const Record& record, const std::tuple<Fields...>& table) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.key)] = json_value(record.*f.member)), ...); }, table);
  return out;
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
