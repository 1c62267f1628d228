#include "protocol/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

namespace ambervane::protocol {
namespace {

TEST(JsonTest, SerializeEscapesHtmlCharactersAndBadUtf8) {
  const struct {
    std::string in;    // a string value
    std::string want;  // its JSON text
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"quote\" back\\ nl\n", R"("quote\" back\\ nl\n")"},
      {"\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},  // valid UTF-8 stays
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    const std::string text = Serialize(boost::json::string(c.in));
    EXPECT_EQ(text, c.want) << c.in;
    std::string appended = "[";
    AppendJsonString(appended, c.in);
    EXPECT_EQ(appended, "[" + c.want) << c.in;
    // Whatever went in, the text reads back.
    EXPECT_TRUE(ParseFirstValue(text)) << text;
  }
}

// Strings written without a tree come out as Serialize writes them, byte for byte: every byte
// alone and at the end of a string, where a sequence it starts is cut off.
TEST(JsonTest, AppendedStringsAreSerializedStrings) {
  for (int b = 0; b < 256; ++b) {
    for (const std::string& s : {std::string("a") + char(b) + "z", std::string("a") + char(b)}) {
      std::string appended;
      AppendJsonString(appended, s);
      EXPECT_EQ(appended, Serialize(boost::json::string(s))) << "byte " << b;
    }
  }
}

TEST(JsonTest, SerializeEscapesKeysToo) {
  boost::json::object o;
  o["<k&>"] = "v";
  EXPECT_EQ(Serialize(o), R"({"\u003ck\u0026\u003e":"v"})");
  auto back = ParseFirstValue(Serialize(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, boost::json::value(o));
}

// The text given, and the JSON text of the first value read (nullopt: an error).
TEST(JsonTest, ParseFirstValueIgnoresWhatFollows) {
  const struct {
    std::string body;
    std::optional<std::string> first;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"  [1,2]\n\n!!", "[1,2]"},
      {"123 abc", "123"},
      {"123", "123"},
      {"null", "null"},
      {R"("\u003c")", R"("\u003c")"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"a":)", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {"nul", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstValue(c.body);
    if (!c.first) {
      EXPECT_FALSE(v) << "accepted: " << c.body;
      continue;
    }
    ASSERT_TRUE(v) << c.body << ": " << v.error().message();
    EXPECT_EQ(Serialize(*v), *c.first) << c.body;
  }
}

TEST(JsonTest, TimeKeepsOffsetAndRejectsNonStrings) {
  auto t = common::Time::ParseRFC3339("2024-03-01T12:30:45.5+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(Serialize(ToJson(*t)), R"("2024-03-01T12:30:45.5+01:00")");
  EXPECT_EQ(Serialize(ToJson(common::Time())), R"("0001-01-01T00:00:00Z")");

  common::Time out;
  ASSERT_TRUE(FromJson(boost::json::value("2024-03-01T12:30:45.5+01:00"), out));
  EXPECT_EQ(out.Offset(), 3600);
  EXPECT_EQ(out, *t);
  EXPECT_FALSE(FromJson(boost::json::value(1709292645), out));
  EXPECT_FALSE(FromJson(boost::json::value("yesterday"), out));
}

}  // namespace
}  // namespace ambervane::protocol
