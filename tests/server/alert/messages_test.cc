// Message kinds and the rendering of alert events into titles and bodies.
#include "server/alert/messages.h"

#include <gtest/gtest.h>

#include <set>

namespace ambervane::alert {
namespace {

struct RenderCase {
  std::string name;
  std::map<std::string, store::MessageText> custom;
  std::string host, repo, kind, detail;
  bool recovered;
  std::string title, body;
};

TEST(Messages, RenderTable) {
  const std::map<std::string, store::MessageText> none;
  const std::vector<RenderCase> cases = {
      {"problem", none, "db-01", "pg-wal", "restore_fail", "X", false,
       "Restore test FAILED on db-01/pg-wal", "X"},
      {"recovery", none, "db-01", "pg-wal", "restore_fail", "restored it", true,
       "Recovered: db-01/pg-wal", "restored it"},
      {"host level", none, "db-01", "", "silent", "gone", false, "Host db-01 is silent", "gone"},
      {"unknown kind uses metadata", none, "db-01", "r", "no_such_kind", "d", false,
       "Can't read repository on db-01/r", "d"},
      {"custom off is ignored", {{"silent", {.Custom = false, .Problem = "Mine {host}"}}}, "db-01",
       "", "silent", "d", false, "Host db-01 is silent", "d"},
      {"custom where of host alert", {{"silent", {.Custom = true, .Problem = "Down: {where}\n{detail}!"}}},
       "db-01", "", "silent", "d", false, "Down: db-01", "d!"},
      {"blank custom problem keeps default",
       {{"stale", {.Custom = true, .Problem = "  \n ", .Fixed = "Back {repo}"}}}, "h", "r",
       "stale", "d", false, "Backups stopped on h/r", "d"},
      {"custom fixed used", {{"stale", {.Custom = true, .Problem = "", .Fixed = "Back {repo}"}}},
       "h", "r", "stale", "d", true, "Back r", ""},
      {"detail placeholders stay literal", none, "h", "r", "integrity", "{where} {host} {x}", false,
       "Repository check failed on h/r", "{where} {host} {x}"},
      {"CR LF in a name cannot make two titles", none, "db-01\r\nBcc: e@x", "r", "lock", "d",
       false, "Repository locked on db-01", "Bcc: e@x/r\nd"},
  };
  for (const auto& c : cases) {
    Notification n = Render(c.custom, c.host, c.repo, c.kind, "warn", c.detail, c.recovered);
    EXPECT_EQ(n.Title, c.title) << c.name;
    EXPECT_EQ(n.Body, c.body) << c.name;
    EXPECT_EQ(n.Severity, "warn") << c.name;
    EXPECT_FALSE(n.Attach) << c.name;
  }
}

TEST(Messages, KindsTableHoldsNineteenDistinctKindsWithTwoPositive) {
  std::set<std::string_view> keys;
  int positive = 0;
  for (const auto& k : MessageKinds()) {
    keys.insert(k.Key);
    positive += k.Positive;
    EXPECT_TRUE(k.Problem.ends_with("\n{detail}")) << k.Key;
    EXPECT_EQ(k.Fixed.empty(), k.Positive) << k.Key;
  }
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(positive, 2);
  EXPECT_EQ(MessageKinds().front().Key, "restore_fail");
  EXPECT_EQ(kindByKey("nope").Key, "metadata");
}

TEST(Messages, FillReplacesInOnePass) {
  EXPECT_EQ(Fill("{host}|{repo}|{where}|{detail}|{other}", "h", "", "{repo}"),
            "h||h|{repo}|{other}");
  EXPECT_EQ(Fill("{where}", "h", "r", ""), "h/r");
}

}  // namespace
}  // namespace ambervane::alert
