// Restore tests that compare the restored bytes with the live file, on a real repository whose
// backed-up files are then left alone, rewritten, changed or removed.
#include "agent/live_compare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "agent/agent.h"
#include "agent_testutil.h"
#include "common/process.h"
#include "fake_server.h"
#include "protocol/records_json.h"

namespace ambervane::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kLimit = 4096;  // the live files' size limit in these tests

std::string mustRun(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env = {}) {
  auto r = common::RunCollect(argv, env, common::Cancel().WithTimeout(std::chrono::minutes(2)));
  EXPECT_TRUE(r && r->exit_code == 0)
      << argv[0] << " " << argv[1] << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// A repository with one backup of five files, each then treated as its name says.
class LiveCompareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path data = dir_->path() / "data";
    WriteFile(dir_->path() / "password", "secret\n");
    for (const char* name : {"same.txt", "rewritten.txt", "changed.txt", "gone.txt"}) {
      WriteFile(data / name, std::string(1500, 'a'));
    }
    WriteFile(data / "big.bin", std::string(2 * kLimit, 'b'));
    const std::vector<std::string> env = {
        "RESTIC_REPOSITORY=" + (dir_->path() / "repo").string(),
        "RESTIC_PASSWORD_FILE=" + (dir_->path() / "password").string()};
    mustRun({"restic", "init"}, env);
    mustRun({"restic", "backup", "--quiet", data.string()}, env);

    // New bytes of the same size, with the old modification time put back.
    const std::string rewritten = (data / "rewritten.txt").string();
    const std::string stamp = mustRun({"stat", "-c", "%y", rewritten});
    WriteFile(rewritten, std::string(1500, 'z'));
    mustRun({"touch", "-d", stamp.substr(0, stamp.find('\n')), rewritten});
    // An ordinary edit: new bytes, new modification time.
    WriteFile(data / "changed.txt", std::string(1500, 'c'));
    fs::remove(data / "gone.txt");
  }
  static void TearDownTestSuite() { delete dir_; }

  std::unique_ptr<Agent> makeAgent() {
    Config cfg = testing::TestConfig(server_.url());
    cfg.Repos[0].Repo = (dir_->path() / "repo").string();
    cfg.Repos[0].PasswordFile = (dir_->path() / "password").string();
    Options opts = testing::TestOptions();
    opts.live_compare_limit = kLimit;
    return Agent::New(log_, std::move(cfg), opts);
  }
  static std::string data(const std::string& name) {
    return (dir_->path() / "data" / name).string();
  }

  static TempDir* dir_;
  testing::FakeServer server_{[](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, R"({"accepted":true,"report_sec":3600})"};
  }};
  std::ostringstream logText_;
  common::Logger log_{logText_};
  common::Cancel cancel_;
};
TempDir* LiveCompareTest::dir_ = nullptr;

TEST_F(LiveCompareTest, RestoreTestSaysWhatTheLiveFileShows) {
  struct Case {
    std::string file;
    std::string_view live;
  };
  const Case cases[] = {
      {"same.txt", protocol::kLiveIdentical},  {"rewritten.txt", protocol::kLiveDiffers},
      {"changed.txt", protocol::kLiveChanged}, {"gone.txt", protocol::kLiveMissing},
      {"big.bin", protocol::kLiveTooLarge},
  };
  auto agent = makeAgent();
  for (const Case& c : cases) {
    protocol::TaskResult r =
        agent->runTask(cancel_, {.Repo = "main", .Kind = "restore", .Path = data(c.file)});
    SCOPED_TRACE(protocol::ToJsonText(r));
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Path, data(c.file));
    EXPECT_EQ(r.Live, c.live);
    EXPECT_GT(r.DurationMs, 0);
    // The comparison travels as the result's "live" field.
    EXPECT_NE(protocol::ToJsonText(r).find(R"("live":")" + std::string(c.live) + "\""),
              std::string::npos);
  }
}

TEST_F(LiveCompareTest, FailedRestoreComparesNothing) {
  auto agent = makeAgent();
  protocol::TaskResult r = agent->runTask(
      cancel_,
      {.Repo = "main", .Kind = "restore", .Snapshot = "0000dead", .Path = data("same.txt")});
  EXPECT_NE(r.Err, "");
  EXPECT_EQ(r.Live, "");
  EXPECT_EQ(protocol::ToJsonText(r).find("\"live\""), std::string::npos);
}

TEST_F(LiveCompareTest, LiveHashIsTheFilesSha256) {
  // SHA-256 of "abc", the standard's own example.
  WriteFile(dir_->path() / "abc.txt", "abc");
  auto d = hashLiveFile(cancel_, (dir_->path() / "abc.txt").string());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->Bytes, 3);
  EXPECT_FALSE(hashLiveFile(cancel_, (dir_->path() / "none").string()));
}

}  // namespace
}  // namespace ambervane::agent
