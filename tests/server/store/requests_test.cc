// Operator requests on the host row: verify queues and the check-now flag.
#include <gtest/gtest.h>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

// Each test gets its own database with db-01 as the one host, which is why the queries on the host
// table need no WHERE.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s->EnrollHost("db-01")); }
  std::string Queued() { return s.Text("SELECT pending_verify_json FROM host"); }
  TempStore s;
};

// An empty id list stands for every snapshot and wins in either order. Otherwise new ids go to the
// end: a, b followed by b, c, c leaves a, b, c.
TEST_F(RequestsTest, QueueVerifyMergesRequests) {
  using Ids = std::vector<std::string>;
  const struct {
    std::string name;
    std::vector<std::pair<std::string, Ids>> queued;  // repository, ids, in order
    std::string want;
  } cases[] = {
      {"ids are appended once, in order",
       {{"main", {"a", "b"}}, {"main", {"b", "c", "c"}}},
       R"({"main":["a","b","c"]})"},
      {"every snapshot stays every snapshot", {{"main", {}}, {"main", {"a"}}}, R"({"main":[]})"},
      {"every snapshot replaces ids", {{"main", {"a"}}, {"main", {}}}, R"({"main":[]})"},
      {"repositories are kept apart",
       {{"main", {"a"}}, {"offsite", {"x"}}},
       R"({"main":["a"],"offsite":["x"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a queue left from the case before would be merged into this
    // one.
    s.Exec("UPDATE host SET pending_verify_json = NULL");
    for (const auto& [repo, ids] : c.queued) {
      auto r = s->QueueVerify("db-01", repo, ids);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(*r);
    }
    EXPECT_EQ(Queued(), c.want);
  }
}

TEST_F(RequestsTest, QueueVerifyStartsOverFromAnUnreadableQueue) {
  // The text is cut off and cannot be parsed; the request must still succeed, and the queue then
  // holds that request alone.
  s.Exec("UPDATE host SET pending_verify_json = '[1, 2'");
  ASSERT_TRUE(s->QueueVerify("db-01", "main", {"a"}));
  EXPECT_EQ(Queued(), R"({"main":["a"]})");
}

TEST_F(RequestsTest, RequestsForAnUnknownHostChangeNothing) {
  // The fallback is the opposite of the expected value, so an error cannot pass for a plain false.
  EXPECT_EQ(s->QueueVerify("nope", "main", {"a"}).value_or(true), false);
  EXPECT_EQ(s->SetPendingRestoreTest("nope").value_or(true), false);
  EXPECT_EQ(s.Rows("SELECT pending_restore_test, pending_verify_json FROM host"), "0|NULL\n");
}

TEST_F(RequestsTest, ClearsSayWhetherSomethingWasPending) {
  EXPECT_EQ(s->ClearCheckNow("db-01").value_or(true), false);
  EXPECT_EQ(s->ClearVerify("db-01").value_or(true), false);

  EXPECT_EQ(s->SetPendingRestoreTest("db-01").value_or(false), true);
  // No ids are stored as an empty list rather than NULL, so this still counts as pending when it
  // is cleared below.
  ASSERT_TRUE(s->QueueVerify("db-01", "main", {}));
  EXPECT_EQ(s.Rows("SELECT pending_restore_test, pending_verify_json FROM host"),
            "1|{\"main\":[]}\n");

  EXPECT_EQ(s->ClearCheckNow("db-01").value_or(false), true);
  // The first clear reset the flag, so a second one finds nothing and says false.
  EXPECT_EQ(s->ClearCheckNow("db-01").value_or(true), false);
  EXPECT_EQ(s->ClearVerify("db-01").value_or(false), true);
  EXPECT_EQ(s->ClearVerify("db-01").value_or(true), false);
  EXPECT_EQ(s.Rows("SELECT pending_restore_test, pending_verify_json FROM host"), "0|NULL\n");
}

}  // namespace
}  // namespace ambervane::store
