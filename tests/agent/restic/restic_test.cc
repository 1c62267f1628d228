// The Client against the real restic program and small repositories made for the suite.
#include "agent/restic/restic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/restic/testutil.h"
#include "common/crypto.h"
#include "common/process.h"
#include "testutil/paths.h"

namespace ambervane::restic {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MustRun;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::WriteFile;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

// The files of the snapshots: the first lacks /etc/motd, which the second (host web2) and the
// third hold.
std::map<std::string, std::string> TreeFiles() {
  return {
      {"/etc/hosts", "127.0.0.1 localhost\n"}, {"/home/a/x", Bytes(4096, 1)},
      {"/home/a/big.bin", Bytes(2 << 20, 2)},  {"/home/a/empty", ""},
      {"/home/a/b/y.TXT", "deep\n"},           {"/etc/motd", "welcome\n"},
  };
}

const char* const kPassword = "RESTIC_PASSWORD=sesame";

// Makes the repository at `dir`/repo from a tree at `dir`/src.
void BuildRepo(const fs::path& dir) {
  const std::string src = (dir / "src").string();
  const std::vector<std::string> env = {"RESTIC_REPOSITORY=" + (dir / "repo").string(), kPassword,
                                        "RESTIC_CACHE_DIR=" + (dir / "cache").string()};
  for (const auto& [path, content] : TreeFiles()) {
    if (path != "/etc/motd") WriteFile(src + path, content);
  }
  MustRun({"restic", "init"}, env);
  MustRun({"restic", "backup", "-q", src}, env);
  WriteFile(src + "/etc/motd", TreeFiles().at("/etc/motd"));
  MustRun({"restic", "backup", "-q", "--host", "web2", src}, env);
  MustRun({"restic", "backup", "-q", src}, env);
  fs::remove_all(dir / "cache");
}

// The repository lives in the build tree, made by the first test program that needs it:
// CTest runs every test in a process of its own, and making it takes restic a few seconds.
// Each process works on a copy, since restic's check locks the repository it reads.
fs::path SharedRepo() {
  const fs::path root =
      fs::path(ambervane::testing::BinaryDir()) / "test-fixtures" / "restic-repo-v1";
  if (fs::exists(root)) return root / "repo";
  fs::create_directories(root.parent_path());
  const fs::path building = root.string() + ".tmp-" + std::to_string(getpid());
  fs::remove_all(building);
  BuildRepo(building);
  std::error_code ec;
  fs::rename(building, root, ec);  // another process may have been first; theirs is as good
  fs::remove_all(building, ec);
  return root / "repo";
}

// Three snapshots of a small tree, set up once for the suite.
class ResticRepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::AdoptOrphans();
    dir_ = new testing::TempDir();
    files_ = new std::map<std::string, std::string>(TreeFiles());
    const fs::path repo = dir_->path() / "repo";
    testing::CopyTree(SharedRepo(), repo);
    env_ = new std::vector<std::string>{"RESTIC_REPOSITORY=" + repo.string(), kPassword,
                                        "RESTIC_CACHE_DIR=" + (dir_->path() / "cache").string()};
    client_ = new Client(New(repo.string(), *env_));
    auto snaps = client_->Snapshots(common::Cancel());
    ASSERT_TRUE(snaps && snaps->size() == 3 && snaps->front().Paths.size() == 1);
    first_ = snaps->front().ShortID;
    last_ = snaps->back().ShortID;
    // The tree was backed up wherever the repository was made.
    src_ = snaps->front().Paths.front();
  }
  static void TearDownTestSuite() {
    delete client_;
    delete env_;
    delete files_;
    delete dir_;
  }

  // A copy of the repository that a test may damage or lock.
  static Client CopyOfRepo(const fs::path& to) {
    testing::CopyTree(dir_->path() / "repo", to);
    std::vector<std::string> env = *env_;
    env[0] = "RESTIC_REPOSITORY=" + to.string();
    return New(to.string(), env);
  }

  static std::string Path(const std::string& rel) { return src_ + rel; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string src_;
  static inline std::map<std::string, std::string>* files_ = nullptr;
  static inline std::vector<std::string>* env_ = nullptr;
  static inline Client* client_ = nullptr;
  static inline std::string first_, last_;  // short IDs of the first and last snapshot
  common::Cancel cancel_;
};

TEST_F(ResticRepoTest, SnapshotsListEveryBackup) {
  auto snaps = client_->Snapshots(cancel_);
  ASSERT_TRUE(snaps) << snaps.error().message();
  ASSERT_EQ(snaps->size(), 3u);
  auto version = client_->Version(cancel_);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_THAT(*version, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*"));
  for (const Snapshot& s : *snaps) {
    EXPECT_THAT(s.ShortID, MatchesRegex("[0-9a-f]{8}"));
    EXPECT_THAT(s.Paths, ElementsAre(src_));
    EXPECT_FALSE(s.Time.IsZero());
    // restic writes the backup summary into snapshots from 0.17 on.
    if (version->starts_with("0.14.")) {
      EXPECT_FALSE(s.Summary);
    } else if (s.Summary) {
      EXPECT_GE(s.Summary->TotalFilesProcessed, 5);
    }
  }
  EXPECT_EQ((*snaps)[1].Hostname, "web2");
  EXPECT_LE((*snaps)[0].Time, (*snaps)[2].Time);
}

TEST_F(ResticRepoTest, SizesAndKeys) {
  auto stats = client_->Stats(cancel_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GT(stats->TotalSize, 0);
  EXPECT_GT(stats->TotalBlobCount, 0);

  auto size = client_->SnapshotSize(cancel_, "");
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_GT(*size, 0);

  auto content = client_->ContentSize(cancel_, last_);
  ASSERT_TRUE(content) << content.error().message();
  int64_t bytes = 0;
  for (const auto& [path, data] : *files_) bytes += static_cast<int64_t>(data.size());
  EXPECT_EQ(content->Bytes, bytes);
  EXPECT_GE(content->Files, static_cast<int64_t>(files_->size()));

  EXPECT_EQ(client_->KeyCount(cancel_), 1);
}

TEST_F(ResticRepoTest, FindListAndExists) {
  const std::string first = first_;
  const std::string last = last_;

  auto found = client_->FindFiles(cancel_, last, {"*.txt", "motd"});
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> paths;
  for (const auto& f : *found) paths.push_back(f.Path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(Path("/etc/motd"), Path("/home/a/b/y.TXT")));
  auto early = client_->FindFiles(cancel_, first, {"motd"});
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());

  auto listed = client_->ListDir(cancel_, last, {Path("/home/a/")});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, ElementsAre(FoundFile{Path("/home/a/big.bin"), "file", 2 << 20},
                                   FoundFile{Path("/home/a/empty"), "file", 0},
                                   FoundFile{Path("/home/a/x"), "file", 4096}));

  const std::vector<std::string> asked = {Path("/etc/hosts"), Path("/etc/"), Path("/etc/motd"),
                                          Path("/etc/shadow"), Path("/home/a/b/y.TXT")};
  auto now = client_->Exists(cancel_, last, asked);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, (std::map<std::string, bool>{{asked[0], true},
                                               {asked[1], true},
                                               {asked[2], true},
                                               {asked[3], false},
                                               {asked[4], true}}));
  auto then = client_->Exists(cancel_, first, {Path("/etc/motd")});
  ASSERT_TRUE(then);
  EXPECT_FALSE(then->at(Path("/etc/motd")));
}

TEST_F(ResticRepoTest, DumpsStreamTheFile) {
  for (const std::string rel : {"/home/a/x", "/home/a/big.bin", "/home/a/empty"}) {
    SCOPED_TRACE(rel);
    auto digest = client_->DumpSHA256(cancel_, "", Path(rel));
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(digest->SHA256, common::Sha256Hex(files_->at(rel)));
    EXPECT_EQ(digest->Bytes, static_cast<int64_t>(files_->at(rel).size()));
  }
  std::string got;
  auto dumped = client_->Dump(cancel_, first_, Path("/etc/hosts"), [&](std::string_view chunk) {
    got.append(chunk);
    return common::Status{};
  });
  ASSERT_TRUE(dumped) << dumped.error().message();
  EXPECT_EQ(got, files_->at("/etc/hosts"));
}

TEST_F(ResticRepoTest, DumpOfAMissingFileIsSampleNotFound) {
  auto digest = client_->DumpSHA256(cancel_, "", Path("/etc/shadow"));
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error().Is(common::ErrorKind::kSampleNotFound));
  EXPECT_EQ(digest.error().message(), "sample file not found in snapshot: " + Path("/etc/shadow"));

  auto dumped = client_->Dump(cancel_, first_, Path("/etc/motd"),
                              [](std::string_view) { return common::Status{}; });
  ASSERT_FALSE(dumped);
  EXPECT_TRUE(dumped.error().Is(common::ErrorKind::kSampleNotFound));

  // An unknown snapshot is not a missing file.
  auto unknown = client_->DumpSHA256(cancel_, "deadbeef", Path("/etc/hosts"));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().Is(common::ErrorKind::kSampleNotFound));
  EXPECT_THAT(unknown.error().message(), StartsWith("exit status 1: "));
}

TEST_F(ResticRepoTest, SampleFileAndNoLockLeftBehind) {
  auto sample = client_->PickSampleFile(cancel_, "");
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(*sample, Path("/home/a/x"));
  auto lock = client_->OldestLock(cancel_);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_FALSE(lock->Locked);

  // restic lists nothing for an unknown snapshot and still exits with 0.
  auto bad = client_->PickSampleFile(cancel_, "deadbeef");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no file found in latest snapshot");
}

TEST_F(ResticRepoTest, CheckPassesOnAGoodRepository) {
  EXPECT_TRUE(client_->Check(cancel_, false, ""));
  auto full = client_->Check(cancel_, true, "");
  EXPECT_TRUE(full) << full.error().message();
  auto part = client_->Check(cancel_, true, "1/2");
  EXPECT_TRUE(part) << part.error().message();
}

TEST_F(ResticRepoTest, CheckFailsOnADamagedPack) {
  testing::TempDir tmp;
  Client damaged = CopyOfRepo(tmp.path() / "repo");
  // Flip bytes in the middle of the largest pack: only reading the data finds it.
  fs::path largest;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "repo" / "data")) {
    if (e.is_regular_file() && (largest.empty() || e.file_size() > fs::file_size(largest))) {
      largest = e.path();
    }
  }
  ASSERT_FALSE(largest.empty());
  fs::permissions(largest, fs::perms::owner_read | fs::perms::owner_write);
  std::string pack = ReadFile(largest);
  for (size_t i = pack.size() / 2; i < pack.size() / 2 + 64; ++i) pack[i] = ~pack[i];
  WriteFile(largest, pack);

  auto s = damaged.Check(cancel_, true, "");
  ASSERT_FALSE(s);
  EXPECT_FALSE(isLockError(s.error())) << s.error().message();
  EXPECT_THAT(s.error().message(), StartsWith("exit status 1: "));
}

TEST_F(ResticRepoTest, StaleLockIsFoundAndCheckGetsPastIt) {
  testing::TempDir tmp;
  Client locked = CopyOfRepo(tmp.path() / "repo");
  // A backup killed while it waits for input leaves its lock, with a dead PID on this host.
  common::Cancel backup;
  auto proc = common::Process::Start(
      {.argv = {"/bin/sh", "-c", "sleep 60 | restic backup -q --stdin --stdin-filename db.sql"},
       .extra_env = locked.Env},
      backup);
  ASSERT_TRUE(proc) << proc.error().message();
  // Killed only once its lock reads back whole.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    auto lock = locked.OldestLock(cancel_);
    seen = lock && lock->Locked;
  }
  backup.RequestStop();
  (void)(*proc)->Wait();
  // Reaps the killed restic, which came to us when its shell died; a zombie would still
  // count as a live process and keep its lock from looking stale.
  ASSERT_TRUE(testing::GroupGone((*proc)->pid()));
  ASSERT_TRUE(seen) << "restic backup made no lock";

  auto lock = locked.OldestLock(cancel_);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Locked);
  EXPECT_GE(lock->Age.count(), 0);

  auto checked = locked.Check(cancel_, false, "");
  EXPECT_TRUE(checked) << checked.error().message();
  auto after = locked.OldestLock(cancel_);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Locked);
}

TEST_F(ResticRepoTest, CancelKillsResticAndWhatItStarted) {
  testing::TempDir tmp;
  const fs::path pidfile = tmp.path() / "pid";
  // The password command stands for anything restic starts (ssh, a secret helper): it
  // never answers, so restic waits until cancelled.
  Client waiting = New(dir_->path() / "repo", {env_->at(0), env_->at(2),
                                               "RESTIC_PASSWORD_COMMAND=sh -c 'echo $$ > " +
                                                   pidfile.string() + "; exec sleep 60'"});
  common::Cancel cancel;
  common::Result<std::vector<Snapshot>> result;
  std::thread run([&] { result = waiting.Snapshots(cancel); });
  for (int i = 0; i < 3000 && (!fs::exists(pidfile) || fs::file_size(pidfile) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t helper = fs::exists(pidfile) ? std::stoi(ReadFile(pidfile)) : 0;
  pid_t pgid = helper > 0 ? getpgid(helper) : -1;
  cancel.RequestStop();
  run.join();
  ASSERT_GT(helper, 0) << "the password command never ran";
  EXPECT_NE(pgid, getpgrp());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(common::ErrorKind::kCancelled)) << result.error().message();
  EXPECT_TRUE(testing::GroupGone(pgid));
}

TEST_F(ResticRepoTest, WrongPasswordSaysSo) {
  std::vector<std::string> env = *env_;
  env[1] = "RESTIC_PASSWORD=wrong";
  auto snaps = New("", env).Snapshots(cancel_);
  ASSERT_FALSE(snaps);
  EXPECT_THAT(snaps.error().message(), HasSubstr("wrong password"));
}

}  // namespace
}  // namespace ambervane::restic
