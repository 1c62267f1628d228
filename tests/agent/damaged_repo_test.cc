// Restore tests and dump reads on a repository that lost a data pack, on disk and behind a
// REST server: restic cannot read the file, which is a failure with restic's reason, never a
// file missing from the snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <future>
#include <sstream>

#include "agent/agent.h"
#include "agent_testutil.h"
#include "common/process.h"
#include "fake_server.h"
#include "server/brain/words.h"
#include "testutil/rest_server.h"

namespace ambervane::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using protocol::Task;
using protocol::TaskResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SharedRepo;

std::string mustOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto r = common::RunCollect(argv, env, common::Cancel().WithTimeout(std::chrono::minutes(1)));
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// Deletes the packs that hold file contents (the directory trees stay readable), as a failed
// disk or an interrupted prune would.
void deleteDataPacks(const fs::path& repo) {
  const std::vector<std::string> env = {
      "RESTIC_REPOSITORY=" + repo.string(),
      "RESTIC_PASSWORD_FILE=" + SharedRepo().password_file.string()};
  int deleted = 0;
  std::istringstream ids(mustOutput({"restic", "list", "index"}, env));
  for (std::string id; ids >> id;) {
    json::value index = json::parse(mustOutput({"restic", "cat", "index", id}, env));
    for (const json::value& pack : index.as_object().at("packs").as_array()) {
      const json::object& p = pack.as_object();
      bool data = false;
      for (const json::value& blob : p.at("blobs").as_array()) {
        data = data || blob.as_object().at("type").as_string() == "data";
      }
      if (!data) continue;
      const std::string pack_id(p.at("id").as_string());
      deleted += fs::remove(repo / "data" / pack_id.substr(0, 2) / pack_id) ? 1 : 0;
    }
  }
  ASSERT_GT(deleted, 0);
}

class DamagedRepoTest : public ::testing::Test {
 protected:
  DamagedRepoTest()
      : server_([](const testing::FakeRequest&) {
          return testing::FakeAnswer{200, R"({"accepted":true,"report_sec":3600})"};
        }),
        log_(logText_) {}

  testing::FakeServer server_;
  std::ostringstream logText_;
  common::Logger log_;
  common::Cancel cancel_;
};

// restic 0.14 retries a pack it cannot load for about 45 seconds before it gives up; the four
// reads run at once so that the test waits for that only once.
TEST_F(DamagedRepoTest, AMissingPackFailsWithResticsReason) {
  const std::string data = SharedRepo().data;
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "served");
  fs::copy(SharedRepo().repo, tmp.path() / "local", fs::copy_options::recursive);
  fs::copy(SharedRepo().repo, tmp.path() / "served" / "r", fs::copy_options::recursive);
  deleteDataPacks(tmp.path() / "local");
  deleteDataPacks(tmp.path() / "served" / "r");
  ambervane::testing::RestServer rest(tmp.path() / "served", "backup", "s3cret-in-url");

  Config cfg = testing::TestConfig(server_.url());
  cfg.Repos.push_back(RepoConfig{.Name = "local",
                                 .Repo = (tmp.path() / "local").string(),
                                 .PasswordFile = SharedRepo().password_file.string()});
  cfg.Repos.push_back(RepoConfig{.Name = "rest",
                                 .Repo = rest.Location("r"),
                                 .PasswordFile = SharedRepo().password_file.string()});
  auto agent = Agent::New(log_, cfg, testing::TestOptions());

  struct Case {
    Task task;
    std::string reason;  // how restic's last line ends
  };
  const Case cases[] = {
      {{.Repo = "local", .Kind = "restore", .Path = data + "/small.txt"},
       "no such file or directory"},
      {{.Repo = "local", .Kind = "dump", .Snapshot = "latest", .Path = data + "/db/dump.sql"},
       "no such file or directory"},
      {{.Repo = "rest", .Kind = "restore", .Path = data + "/small.txt"}, "does not exist"},
      {{.Repo = "rest", .Kind = "dump", .Snapshot = "latest", .Path = data + "/db/dump.sql"},
       "does not exist"},
  };
  std::vector<std::future<TaskResult>> running;
  for (const Case& c : cases) {
    running.push_back(
        std::async(std::launch::async, [&] { return agent->runTask(cancel_, c.task); }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TaskResult r = running[i].get();
    SCOPED_TRACE(c.task.Repo + " " + c.task.Kind + ": " + r.Err);
    EXPECT_FALSE(r.NotFound);
    // The retries say nothing that restic's last line does not.
    EXPECT_THAT(r.Err, Not(HasSubstr("retrying")));
    if (c.task.Kind == "restore") {
      EXPECT_EQ(r.Path, c.task.Path);
      EXPECT_THAT(r.Err, EndsWith(c.reason));
      const protocol::CheckResult verdict = brain::restoreResult("latest", r);
      EXPECT_EQ(verdict.Status, protocol::kStatusFail);
      EXPECT_THAT(verdict.Detail, EndsWith(c.reason));
    } else {
      const protocol::DumpCheck verdict = brain::dumpCheck(c.task, r);
      EXPECT_EQ(verdict.Status, protocol::kStatusFail);
      EXPECT_THAT(verdict.Detail, HasSubstr(c.reason));
      EXPECT_THAT(verdict.Detail, Not(HasSubstr("missing")));
    }
  }
}

}  // namespace
}  // namespace ambervane::agent
