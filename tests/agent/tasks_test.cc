// Task batches against a real restic repository, with a fake server for progress and cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>

#include "agent/agent.h"
#include "agent_testutil.h"
#include "common/process.h"
#include "fake_server.h"
#include "protocol/records_json.h"

namespace ambervane::agent {
namespace {

namespace fs = std::filesystem;
using protocol::Task;
using protocol::TaskResult;
using ::testing::Contains;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::SharedRepo;

std::string ok() { return R"({"accepted":true,"report_sec":3600})"; }

// An agent on the shared repository whose server accepts everything.
class TasksTest : public ::testing::Test {
 protected:
  // The handler goes through the virtual answer, so a derived fixture changes the server's replies
  // by overriding that method alone. log_ writes into logText_, which has to be declared before
  // it.
  TasksTest() : server_([this](const FakeRequest& r) { return answer(r); }), log_(logText_) {}

  virtual FakeAnswer answer(const FakeRequest& r) {
    if (r.target == "/api/v1/progress") return {200, "{}"};
    return {200, ok()};
  }

  std::unique_ptr<Agent> makeAgent(Config cfg) {
    return Agent::New(log_, std::move(cfg), testing::TestOptions());
  }

  // Decodes the progress posts in the order in which the server lists its requests. A body that
  // doesn't parse fails the test and is left out of the result.
  std::vector<protocol::Progress> progressPosts() {
    std::vector<protocol::Progress> out;
    for (const auto& r : server_.requests()) {
      if (r.target != "/api/v1/progress") continue;
      auto p = protocol::FromJsonText<protocol::Progress>(r.body);
      EXPECT_TRUE(p);
      if (p) out.push_back(*p);
    }
    return out;
  }

  FakeServer server_;
  std::ostringstream logText_;
  common::Logger log_;
  // Handed to each batch as the agent's own stop signal; ShutdownStopsTheBatchUncancelled triggers
  // it, which must not look like a cancel by the server.
  common::Cancel cancel_;
};

TEST_F(TasksTest, EachKindFillsItsFields) {
  const std::string data = SharedRepo().data;
  auto a = makeAgent(testing::TestConfig(server_.url()));
  struct Case {
    Task task;
    std::function<void(const TaskResult&)> check;
  };
  // Each entry pairs a task with the check of its result, and all of them run in one batch on one
  // agent. The find entry uses an upper-case pattern and still expects two files, so matching has
  // to ignore case.
  const Case cases[] = {
      {{.Repo = "main", .Kind = "keys"}, [](auto& r) { EXPECT_EQ(r.Count, 1); }},
      {{.Repo = "main", .Kind = "stats"}, [](auto& r) { EXPECT_GT(r.Bytes, 0); }},
      {{.Repo = "main", .Kind = "snapshot_size"}, [](auto& r) { EXPECT_GT(r.Bytes, 0); }},
      {{.Repo = "main", .Kind = "content_size", .Snapshot = "latest"},
       [](auto& r) {
         EXPECT_GE(r.Files, 4);  // restic counts the directories too
         EXPECT_GT(r.Bytes, 2048);
       }},
      {{.Repo = "main", .Kind = "lock"},
       [](auto& r) {
         EXPECT_FALSE(r.Locked);
         EXPECT_EQ(r.LockAge, 0);
       }},
      {{.Repo = "main", .Kind = "check", .ReadData = true, .Subset = "1/2"}, [](auto&) {}},
      {{.Repo = "main", .Kind = "restore", .Path = data + "/small.txt"},
       [&](auto& r) {
         // Path names the file that was really restored, which matters in the next case, where it
         // differs from the path asked for.
         EXPECT_EQ(r.Path, data + "/small.txt");
         EXPECT_EQ(r.Bytes, 2048);
       }},
      // A path the snapshot lacks falls back to a sample file, without NotFound.
      {{.Repo = "main", .Kind = "restore", .Path = data + "/gone.txt"},
       [&](auto& r) {
         EXPECT_EQ(r.Path, data + "/small.txt");
         EXPECT_EQ(r.Bytes, 2048);
         EXPECT_FALSE(r.NotFound);
       }},
      {{.Repo = "main", .Kind = "ls", .Snapshot = "latest", .Paths = {data + "/docs"}},
       [&](auto& r) {
         EXPECT_THAT(r.Found, Contains(protocol::FileFact{data + "/docs/a.txt", 6}));
       }},
      {{.Repo = "main", .Kind = "find", .Snapshot = "latest", .Paths = {"*.SQL"}},
       [](auto& r) { EXPECT_EQ(r.Found.size(), 2u); }},
      {{.Repo = "main",
        .Kind = "exists",
        .Snapshot = "latest",
        .Paths = {data + "/docs/a.txt", data + "/docs/b.txt"}},
       [&](auto& r) {
         // A path the snapshot lacks must appear with false rather than be left out of the map.
         EXPECT_EQ(r.Exists, (std::map<std::string, bool>{{data + "/docs/a.txt", true},
                                                          {data + "/docs/b.txt", false}}));
       }},
      {{.Repo = "main", .Kind = "dump", .Snapshot = "latest", .Path = data + "/db/dump.sql"},
       [](auto& r) {
         // Inside a lambda a failed ASSERT leaves only the lambda, which is enough to keep the
         // lines below from reading an empty Dump.
         ASSERT_TRUE(r.Dump);
         EXPECT_EQ(r.Dump->Format, "mysqldump");
         EXPECT_EQ(r.Dump->State, "complete");
         EXPECT_GT(r.Dump->Size, 0);
       }},
      {{.Repo = "main", .Kind = "dump", .Snapshot = "latest", .Path = data + "/db/cut.sql"},
       [](auto& r) {
         ASSERT_TRUE(r.Dump);
         EXPECT_EQ(r.Dump->State, "incomplete");
       }},
      {{.Repo = "main", .Kind = "dump", .Snapshot = "latest", .Path = data + "/db/none.sql"},
       [](auto& r) {
         // Unlike restore, a dump has no sample file to fall back to: a missing path gives
         // NotFound and no Dump.
         EXPECT_TRUE(r.NotFound);
         EXPECT_FALSE(r.Dump);
       }},
      {{.Repo = "main", .Kind = "job_log"}, [](auto& r) { EXPECT_TRUE(r.Lines.empty()); }},
      {{.Kind = "host_scan"}, [](auto& r) { EXPECT_FALSE(r.ResticVersion.empty()); }},
      {{.Repo = "main", .Kind = "prune"}, [](auto& r) { EXPECT_TRUE(r.Skipped); }},
      {{.Repo = "other", .Kind = "keys"},
       [](auto& r) { EXPECT_EQ(r.Err, "no such repository on this host"); }},
      {{.Repo = "other", .Kind = "prune"},
       [](auto& r) { EXPECT_EQ(r.Err, "no such repository on this host"); }},
  };
  protocol::ReportResponse batch;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Task t = cases[i].task;
    // IDs start at 1, so the task at index 0 has ID 1, and the loop below can tell a misplaced
    // result by its ID.
    t.ID = static_cast<int64_t>(i + 1);
    batch.Tasks.push_back(t);
  }
  BatchResult got = a->runTasks(cancel_, batch);
  EXPECT_FALSE(got.cancelled);
  // Fatal, because the loop below uses the same index for cases, tasks and results.
  ASSERT_EQ(got.results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TaskResult& r = got.results[i];
    const Task& t = batch.Tasks[i];
    SCOPED_TRACE(protocol::ToJsonText(t) + " -> " + protocol::ToJsonText(r));
    EXPECT_EQ(r.ID, t.ID);
    EXPECT_EQ(r.Kind, t.Kind);
    EXPECT_EQ(r.Repo, t.Repo);
    // Tasks of these kinds and of the unknown repository may carry an Err; what matters about
    // their results is left to the check of each case.
    if (t.Repo != "other" && t.Kind != "prune" && t.Kind != "dump") {
      EXPECT_EQ(r.Err, "");
    }
    cases[i].check(r);
  }
  // No progress mode and no labels: no progress posts.
  EXPECT_TRUE(progressPosts().empty());
  // The password never leaves the host.
  for (const auto& req : server_.requests())
    EXPECT_THAT(req.body, ::testing::Not(HasSubstr("secret")));
}

TEST_F(TasksTest, Gates) {
  Config cfg = testing::TestConfig(server_.url());
  cfg.ContentChecks = false;
  cfg.JobDiagnostics = false;
  auto a = makeAgent(cfg);
  for (std::string kind : {"ls", "find", "dump", "content_size", "job_log"}) {
    // The snapshot doesn't exist, so a task that got as far as looking for it could not end
    // without an error. Skipped together with an empty Err shows that the switched-off settings
    // answered first.
    TaskResult r = a->runTask(cancel_, {.Repo = "main", .Kind = kind, .Snapshot = "nosuch"});
    EXPECT_TRUE(r.Skipped) << kind;
    EXPECT_EQ(r.Err, "") << kind;
  }
}

TEST_F(TasksTest, VerifyModeCountsRestoresAndSendsNoLabels) {
  auto a = makeAgent(testing::TestConfig(server_.url()));
  protocol::ReportResponse batch;
  batch.Progress = "verify";
  for (int i = 1; i <= 3; ++i) {
    batch.Tasks.push_back({.ID = i, .Repo = "main", .Kind = "restore", .Label = "restore…"});
  }
  // Not a restore, so it must not count: Total stays 3 with four tasks in the batch.
  batch.Tasks.push_back({.ID = 4, .Repo = "main", .Kind = "keys", .Label = "keys…"});
  BatchResult got = a->runTasks(cancel_, batch);
  ASSERT_EQ(got.results.size(), 4u);
  std::vector<int64_t> done;
  for (const auto& p : progressPosts()) {
    EXPECT_EQ(p.Total, 3);
    EXPECT_TRUE(p.Active);
    EXPECT_EQ(p.Label, "");
    EXPECT_TRUE(p.Since.IsZero());
    // The same count may be posted several times in a row, so neighbouring repeats are folded: 0,
    // 0, 1, 2, 2, 3 becomes 0, 1, 2, 3. A count that went backwards would stay in the list and
    // fail the comparison.
    if (done.empty() || done.back() != p.Done) done.push_back(p.Done);
  }
  EXPECT_EQ(done, (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST_F(TasksTest, LabelWithoutModeStillPosts) {
  auto a = makeAgent(testing::TestConfig(server_.url()));
  protocol::ReportResponse batch;
  batch.Tasks.push_back({.ID = 1, .Repo = "main", .Kind = "keys", .Label = "Counting keys…"});
  a->runTasks(cancel_, batch);
  auto posts = progressPosts();
  ASSERT_EQ(posts.size(), 1u);
  // Comparing the JSON text covers all serialized fields at once: without a progress mode the post
  // says only that the agent is active, and the task's label is not in it.
  EXPECT_EQ(protocol::ToJsonText(posts[0]),
            protocol::ToJsonText(protocol::Progress{.Active = true}));
}

// A lock held by a running backup: later tasks of that repository are skipped.
TEST_F(TasksTest, LockedRepositorySkipped) {
  testing::TempDir dir;
  fs::path locked = dir.path() / "repo";
  // The lock goes on a private copy, since other tests use the shared repository and would find it
  // locked.
  fs::copy(SharedRepo().repo, locked, fs::copy_options::recursive);
  std::vector<std::string> env{"RESTIC_REPOSITORY=" + locked.string(),
                               "RESTIC_PASSWORD_FILE=" + SharedRepo().password_file.string()};
  common::Cancel holder;
  // The backup reads its input from sleep, which writes nothing and keeps the pipe open for up to
  // 300 seconds, so restic stays alive and holds its lock until holder stops it.
  auto backup = common::Process::Start(
      {.argv = {"sh", "-c", "sleep 300 | restic backup --stdin --stdin-filename held"},
       .extra_env = env},
      holder);
  ASSERT_TRUE(backup);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    // With --no-lock the poll adds no lock of its own that could be mistaken for the one of the
    // backup. Up to 200 tries with 50 ms between them allow about ten seconds plus the run time of
    // restic.
    auto r = common::RunCollect({"restic", "list", "locks", "--no-lock"}, env, common::Cancel());
    seen = r && r->ok() && !r->out.empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen) << "the backup never took its lock";

  Config cfg = testing::TestConfig(server_.url());
  cfg.Repos.push_back({.Name = "held",
                       .Repo = locked.string(),
                       .PasswordFile = SharedRepo().password_file.string()});
  auto a = makeAgent(cfg);
  protocol::ReportResponse batch;
  // The order matters: the lock task finds the repository locked, the check after it is skipped
  // without running, hence its duration of 0, and the task on main shows that other repositories
  // are not affected.
  batch.Tasks = {{.ID = 1, .Repo = "held", .Kind = "lock"},
                 {.ID = 2, .Repo = "held", .Kind = "check"},
                 {.ID = 3, .Repo = "main", .Kind = "keys"}};
  BatchResult got = a->runTasks(cancel_, batch);
  // Stopped before the assertions, because a failed ASSERT_EQ leaves the test at once.
  holder.RequestStop();
  ASSERT_EQ(got.results.size(), 3u);
  EXPECT_TRUE(got.results[0].Locked);
  EXPECT_TRUE(got.results[1].Skipped);
  EXPECT_EQ(got.results[1].DurationMs, 0);
  EXPECT_FALSE(got.results[2].Skipped);
  EXPECT_EQ(got.results[2].Count, 1);
}

// Once a repository's check or read failed, its tasks wait while other repositories' tasks
// follow, and a batch ends before them once those ran; the first task of a batch always runs.
TEST_F(TasksTest, ADamagedRepositoryWaitsBehindTheOthers) {
  testing::TempDir dir;
  Config cfg = testing::TestConfig(server_.url());
  // The directory "gone" is never created, so restic fails on this repository whatever the task.
  cfg.Repos.push_back({.Name = "broken",
                       .Repo = (dir.path() / "gone").string(),
                       .PasswordFile = SharedRepo().password_file.string()});
  // One agent serves all batches below, so the failure seen in the first batch still counts in the
  // later ones. Their order is therefore part of the test.
  auto a = makeAgent(cfg);
  const struct {
    std::vector<Task> tasks;
    // IDs of the expected results in order. In the first batch task 1 fails, 2 and 3 are held
    // back, 4 and 5 run, and the batch ends before 6, which gives 1, 4, 5. In the fourth, no other
    // repository has tasks to go first, so both 12 and 13 run.
    std::vector<int64_t> answered;
    std::string mode = "";
  } batches[] = {
      {{{.ID = 1, .Repo = "broken", .Kind = "check"},
        {.ID = 2, .Repo = "broken", .Kind = "stats"},
        {.ID = 3, .Repo = "broken", .Kind = "restore"},
        {.ID = 4, .Repo = "main", .Kind = "keys"},
        {.ID = 5, .Repo = "main", .Kind = "stats"},
        {.ID = 6, .Repo = "broken", .Kind = "keys"}},
       {1, 4, 5}},
      {{{.ID = 7, .Repo = "main", .Kind = "keys"}, {.ID = 8, .Repo = "broken", .Kind = "stats"}},
       {7}},
      {{{.ID = 9, .Repo = "broken", .Kind = "stats"},
        {.ID = 10, .Repo = "main", .Kind = "keys"},
        {.ID = 11, .Repo = "broken", .Kind = "keys"}},
       {9, 10}},
      {{{.ID = 12, .Repo = "broken", .Kind = "stats"}, {.ID = 13, .Repo = "broken", .Kind = "keys"}},
       {12, 13}},
      // A verify batch keeps its order.
      {{{.ID = 14, .Repo = "main", .Kind = "keys"},
        {.ID = 15, .Repo = "broken", .Kind = "restore"},
        {.ID = 16, .Repo = "main", .Kind = "keys"}},
       {14, 15, 16},
       "verify"},
  };
  for (const auto& b : batches) {
    protocol::ReportResponse response;
    response.Tasks = b.tasks;
    response.Progress = b.mode;
    BatchResult got = a->runTasks(cancel_, response);
    std::vector<int64_t> ids;
    for (const TaskResult& r : got.results) ids.push_back(r.ID);
    EXPECT_EQ(ids, b.answered) << "batch from task " << b.tasks[0].ID;
    EXPECT_FALSE(got.cancelled);
  }
}

// A server that cancels the batch once restic of the second task is running.
class CancelTest : public TasksTest {
 protected:
  FakeAnswer answer(const FakeRequest& r) override {
    if (r.target == "/api/v1/progress") {
      // The pid file appears once the hanging password command runs, so no post before that is
      // answered with a cancel, and the first task can finish undisturbed.
      return {200, fs::exists(pidFile_) && cancelOnPid_ ? R"({"cancel":true})" : "{}"};
    }
    return {200, ok()};
  }
  // "slow" is the same repository as the shared one; only its password command hangs. restic
  // therefore blocks before it can open the repository, and a task on it ends only when it is
  // stopped.
  Config hangingConfig() {
    Config cfg = testing::TestConfig(server_.url());
    cfg.Repos.push_back({.Name = "slow",
                         .Repo = SharedRepo().repo.string(),
                         .PasswordCommand = testing::HangingPasswordCommand(pidFile_)});
    return cfg;
  }
  testing::TempDir dir_;
  // Built from dir_, which has to be declared before it.
  fs::path pidFile_ = dir_.path() / "pid";
  // Set before the batch starts. Tests about other ways to stop turn it off, so that the server's
  // cancel can't end the batch first.
  std::atomic<bool> cancelOnPid_{true};
};

TEST_F(CancelTest, ServerCancelStopsTheBatchAndKillsRestic) {
  auto a = makeAgent(hangingConfig());
  protocol::ReportResponse batch;
  batch.Progress = "live";
  batch.Tasks = {{.ID = 1, .Repo = "main", .Kind = "keys", .Label = "one…"},
                 {.ID = 2, .Repo = "slow", .Kind = "keys", .Label = "two…"},
                 {.ID = 3, .Repo = "main", .Kind = "keys", .Label = "three…"}};
  // The first task ends normally, the second hangs, and the answer to a progress post made during
  // it carries the cancel. The interrupted task leaves no result, so only ID 1 comes back, and the
  // third never starts.
  BatchResult got = a->runTasks(cancel_, batch);
  EXPECT_TRUE(got.cancelled);
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].ID, 1);
  pid_t pid = testing::WaitForPid(pidFile_);
  // A pid of 0 means that none was found, and then there is no process to ask ProcessGone about.
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(testing::ProcessGone(pid));
  for (const auto& p : progressPosts()) EXPECT_NE(p.Label, "three…");
}

TEST_F(CancelTest, DeadlineStopsTheBatchUncancelled) {
  cancelOnPid_ = false;
  auto a = makeAgent(hangingConfig());
  protocol::ReportResponse batch;
  // The first task hangs, so the one second runs out during it: it gives no result, and the second
  // task is not started. The flag cancelled stays false, as it reports only a cancel by the
  // server.
  batch.TimeoutSec = 1;
  batch.Tasks = {{.ID = 1, .Repo = "slow", .Kind = "check"},
                 {.ID = 2, .Repo = "main", .Kind = "keys"}};
  BatchResult got = a->runTasks(cancel_, batch);
  EXPECT_FALSE(got.cancelled);
  EXPECT_TRUE(got.results.empty());
  pid_t pid = testing::WaitForPid(pidFile_);
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(testing::ProcessGone(pid));
}

TEST_F(CancelTest, ShutdownStopsTheBatchUncancelled) {
  cancelOnPid_ = false;
  auto a = makeAgent(hangingConfig());
  protocol::ReportResponse batch;
  batch.Tasks = {{.ID = 1, .Repo = "main", .Kind = "keys"},
                 {.ID = 2, .Repo = "slow", .Kind = "keys"}};
  // runTasks blocks this thread, so the stop has to come from another one. Waiting for the pid
  // first makes it hit the second task, after the result of the first is in.
  std::thread stopper([&] {
    testing::WaitForPid(pidFile_);
    cancel_.RequestStop();
  });
  BatchResult got = a->runTasks(cancel_, batch);
  // Joined before the assertions, because destroying a thread that is still joinable ends the
  // whole test program.
  stopper.join();
  EXPECT_FALSE(got.cancelled);
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(testing::ProcessGone(testing::WaitForPid(pidFile_)));
}

}  // namespace
}  // namespace ambervane::agent
