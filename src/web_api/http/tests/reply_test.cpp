/*
 * Checks the reply builders, the JSON media-type test and the target splitter against fixed
 * inputs. Each builder must set the status, content type and body that a case expects; JSON
 * replies are compact and must never throw on bytes that are not UTF-8; and a target splits into
 * path and query at its first question mark.
 */
#include "web_api/http/reply.hpp"

#include <gtest/gtest.h>

#include "web_api/http/media_type.hpp"

namespace kestrova_srv::web_api::http {
namespace reply_test {

TEST(Reply, FormsOfTheApi) {
  struct Case {
    std::string name;
    Reply reply;
    std::uint16_t status;
    std::string type, body;
  };
  // ordered_json keeps insertion order, so "b" must come before "a" in the expected text; a plain
  // json value would sort its keys.
  nlohmann::ordered_json record = {{"b", 1}, {"a", {{"x", nullptr}, {"y", "t"}}}};
  const std::vector<Case> cases = {
      {"JSON is compact and keeps key order", json_reply(record), 200, "application/json",
       R"({"b":1,"a":{"x":null,"y":"t"}})"},
      {"JSON with another status", json_reply(nlohmann::ordered_json::array(), 400), 400, "application/json", "[]"},
      {"an empty success is null", null_reply(), 200, "application/json", "null"},
      {"raw bytes as they are", octet_stream_reply(std::string("\0\xff", 2)), 200, "application/octet-stream",
       std::string("\0\xff", 2)},
      {"plain text", plain_text_reply(415, "no"), 415, "text/plain; charset=utf-8", "no"},
      {"empty", empty_reply(), 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.content_type, c.type);
    EXPECT_EQ(c.reply.body, c.body);
  }
}

// Texts from disk or clients may hold any bytes; the reply replaces what is not UTF-8.
TEST(Reply, InvalidUtf8IsReplacedNotThrown) {
  nlohmann::ordered_json value = {{"name", std::string("ok\xff\xfe-\xc3")}};
  std::string body;
  ASSERT_NO_THROW(body = json_reply(value).body);
  // Each bad byte becomes one replacement character, including the lone lead byte at the end that
  // has nothing after it; the valid text around them stays as it was.
  EXPECT_EQ(body, "{\"name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\"}");
  // compact_json applies the same replacement on its own, and to a plain json value as well as an
  // ordered one.
  EXPECT_EQ(compact_json(nlohmann::json{{"k", std::string("\x80")}}), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(MediaType, JsonIsApplicationJsonOrAPlusJsonSuffix) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"  application/json  ;x=y", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON;v=1", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/json-seq", false},
      {"application", false},
      {"", false},
  };
  // Case and the spaces around the type are ignored. A +json suffix counts only after a non-empty
  // subtype, and a type that merely begins with application/json does not count.
  for (const auto& [type, json] : cases) EXPECT_EQ(is_json_media_type(type), json) << type;
}

TEST(Message, TargetSplitsAtTheFirstQuestionMark) {
  // Only the first '?' splits the target; any later ones stay in the query.
  EXPECT_EQ(split_target("/acq/show?name=a?b&len=1"),
            (std::pair<std::string, std::string>{"/acq/show", "name=a?b&len=1"}));
  EXPECT_EQ(split_target("/acq"), (std::pair<std::string, std::string>{"/acq", ""}));
  // A trailing '?' gives an empty query, the same as a target with no '?'.
  EXPECT_EQ(split_target("/acq?"), (std::pair<std::string, std::string>{"/acq", ""}));
}

}  // namespace reply_test
}  // namespace kestrova_srv::web_api::http
