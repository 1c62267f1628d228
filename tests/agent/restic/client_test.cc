// The Client against a stand-in restic that records its command lines and answers as told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/restic/restic.h"
#include "agent/restic/testutil.h"
#include "common/crypto.h"

namespace ambervane::restic {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ReadFixture;
using testing::WriteFile;

// Each test gets a fresh fixture, and with it a directory of its own that holds the script, the
// answers and the log. Answer sets up what the script will say, a client call runs it, and Log
// tells afterwards what was run.
class FakeResticTest : public ::testing::Test {
 protected:
  FakeResticTest() {
    fs::path bin = dir_.path() / "restic";
    WriteFile(bin, ReadFixture("fake-restic.sh"));
    fs::permissions(bin, fs::perms::owner_all);
    // The script learns its directory from FAKE_DIR; it must be the one that Answer writes to and
    // Log reads.
    client_ = New("/srv/restic", {"FAKE_DIR=" + dir_.path().string()});
    // A full path keeps the search path out of it, so an installed restic is not picked up
    // instead.
    client_.Bin = bin.string();
  }

  // What the stand-in says for a command: Answer("check.1.err", "…").
  void Answer(const std::string& file, const std::string& content) {
    // An answer stays in force for later runs in the same test until it is overwritten or removed.
    // A number in the name, as in check.1.err, ties it to that run of the command; check.err holds
    // for each run.
    WriteFile(dir_.path() / file, content);
  }
  // One line per run, "[arg]" per argument.
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    // No log means that nothing was run, which is a result tests ask for and not an error.
    if (!fs::exists(dir_.path() / "log")) return lines;
    std::string text = ReadFile(dir_.path() / "log");
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  testing::TempDir dir_;
  Client client_;
  common::Cancel cancel_;
};

// Only the arguments matter here, so results are thrown away. An empty snapshot id becomes
// "latest" in SnapshotSize, PickSampleFile and DumpSHA256, while ContentSize and Dump hand it on
// as it is.
TEST_F(FakeResticTest, CommandLines) {
  using Op = std::function<void(const Client&, const common::Cancel&)>;
  struct Case {
    std::string name;
    Op op;
    std::vector<std::string> want;
  };
  auto sink = [](std::string_view) { return common::Status{}; };
  // The "--" ends the options, so what follows it is read as plain arguments even when it starts
  // with a dash, as "-dump*" does. In the Exists case the three paths have the parents /etc, / and
  // /etc, and the repeated one is asked for once.
  const Case cases[] = {
      {"Snapshots", [](auto& c, auto& k) { (void)c.Snapshots(k); }, {"[snapshots][--json]"}},
      {"Stats", [](auto& c, auto& k) { (void)c.Stats(k); }, {"[stats][--mode][raw-data][--json]"}},
      {"SnapshotSize latest",
       [](auto& c, auto& k) { (void)c.SnapshotSize(k, ""); },
       {"[stats][--mode][raw-data][--json][--][latest]"}},
      {"SnapshotSize",
       [](auto& c, auto& k) { (void)c.SnapshotSize(k, "1b2c3d4e"); },
       {"[stats][--mode][raw-data][--json][--][1b2c3d4e]"}},
      {"ContentSize keeps an empty id",
       [](auto& c, auto& k) { (void)c.ContentSize(k, ""); },
       {"[stats][--mode][restore-size][--json][--][]"}},
      {"FindFiles",
       [](auto& c, auto& k) {
         (void)c.FindFiles(k, "abc", {"*.sql", "-dump*"});
       },
       {"[find][--json][--ignore-case][--snapshot][abc][--][*.sql][-dump*]"}},
      {"ListDir",
       [](auto& c, auto& k) {
         (void)c.ListDir(k, "abc", {"/home/a/", "/srv"});
       },
       {"[ls][--json][--][abc][/home/a/][/srv]"}},
      {"Exists lists parents once",
       [](auto& c, auto& k) {
         (void)c.Exists(k, "abc", {"/etc/hosts", "/etc/", "/etc/motd"});
       },
       {"[ls][--json][--][abc][/etc][/]"}},
      {"KeyCount", [](auto& c, auto& k) { (void)c.KeyCount(k); }, {"[key][list][--json]"}},
      {"Version", [](auto& c, auto& k) { (void)c.Version(k); }, {"[version]"}},
      {"Unlock", [](auto& c, auto& k) { (void)c.Unlock(k); }, {"[unlock]"}},
      {"OldestLock without locks",
       [](auto& c, auto& k) { (void)c.OldestLock(k); },
       {"[list][locks]"}},
      {"Check", [](auto& c, auto& k) { (void)c.Check(k, false, ""); }, {"[check]"}},
      {"Check read data",
       [](auto& c, auto& k) { (void)c.Check(k, true, ""); },
       {"[check][--read-data]"}},
      {"Check subset",
       [](auto& c, auto& k) { (void)c.Check(k, true, "2/5"); },
       {"[check][--read-data-subset=2/5]"}},
      {"PickSampleFile",
       [](auto& c, auto& k) { (void)c.PickSampleFile(k, ""); },
       {"[ls][--json][--][latest]"}},
      {"DumpSHA256",
       [](auto& c, auto& k) { (void)c.DumpSHA256(k, "", "/etc/hosts"); },
       {"[dump][--][latest][/etc/hosts]"}},
      {"Dump keeps an empty id",
       [&](auto& c, auto& k) { (void)c.Dump(k, "", "/etc/hosts", sink); },
       {"[dump][--][][/etc/hosts]"}},
      // Outside input that looks like an option stays an argument.
      {"Dump of a hostile id",
       [&](auto& c, auto& k) { (void)c.Dump(k, "--password-command=x", "-p", sink); },
       {"[dump][--][--password-command=x][-p]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows with each run, so the one from the previous case has to go first.
    fs::remove(dir_.path() / "log");
    c.op(client_, cancel_);
    EXPECT_EQ(Log(), c.want);
  }
}

// An empty request succeeds with an empty result. It must not reach restic, because ls with a
// snapshot and no directory lists the whole snapshot, which is how PickSampleFile uses it.
TEST_F(FakeResticTest, NothingToListRunsNothing) {
  auto files = client_.ListDir(cancel_, "abc", {});
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  auto exists = client_.Exists(cancel_, "abc", {});
  ASSERT_TRUE(exists);
  EXPECT_TRUE(exists->empty());
  EXPECT_TRUE(Log().empty());
}

// Check answers a lock error with one unlock and one more check, then reports whatever the second
// check gives. Another kind of error is returned at once, with no unlock.
TEST_F(FakeResticTest, CheckUnlocksAndRetriesOnce) {
  const std::string locked =
      "unable to create lock in backend: repository is already locked by PID 4242 on web1\n"
      "lock was created at 2024-05-01 03:00:00 (12h0m0s ago)\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string error;  // "" for success
    std::vector<std::string> log;
  };
  // check.1.* makes just the first run fail, so the retry succeeds; check.* fails both. The
  // message of "locked twice" loses its final newline because the text is trimmed, and it stays
  // uncut since its 152 bytes are under the limit of 200.
  const Case cases[] = {
      {"lock then success",
       {{"check.1.err", locked}, {"check.1.code", "1"}},
       "",
       {"[check][--read-data]", "[unlock]", "[check][--read-data]"}},
      {"locked twice",
       {{"check.err", locked}, {"check.code", "11"}},
       "exit status 11: " + locked.substr(0, locked.size() - 1),
       {"[check][--read-data]", "[unlock]", "[check][--read-data]"}},
      {"unlock fails",
       {{"check.err", locked},
        {"check.code", "1"},
        {"unlock.err", "Fatal: no access\n"},
        {"unlock.code", "1"}},
       "check blocked by lock and unlock failed: exit status 1: Fatal: no access",
       {"[check][--read-data]", "[unlock]"}},
      {"damage is not a lock",
       {{"check.err", "Pack ID does not match\nFatal: repository contains errors\n"},
        {"check.code", "1"}},
       "exit status 1: Pack ID does not match\nFatal: repository contains errors",
       {"[check][--read-data]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the directory, so the answers and the log of the previous one are cleared; a
    // leftover check.code would make the next check fail. The script has to stay.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename() != "restic") fs::remove(entry.path());
    }
    for (const auto& [file, content] : c.answers) Answer(file, content);
    common::Status s = client_.Check(cancel_, true, "");
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
    EXPECT_EQ(Log(), c.log);
  }
}

// Of the four locks listed, bbb cannot be read and ddd is not JSON; both are passed over without
// failing the call. The age comes from the oldest of the rest.
TEST_F(FakeResticTest, OldestLockSkipsLocksThatDoNotRead) {
  // The id is the first word of a line: the blanks before ccc and the word after the tab are
  // dropped.
  Answer("list.out", "aaa\nbbb\n  ccc\tzz-not-an-id\nddd\n");
  Answer("cat-aaa.out", R"({"time":"2024-05-01T10:00:00Z","pid":1})");
  Answer("cat-bbb.code", "1");
  // 12:00 at +05:00 is 07:00 UTC, three hours before aaa, so this lock is the oldest although its
  // clock time is later.
  Answer("cat-ccc.out", R"({"time":"2024-05-01T12:00:00+05:00","exclusive":true})");
  Answer("cat-ddd.out", "not json");
  const common::Time oldest = *common::Time::ParseRFC3339("2024-05-01T07:00:00Z");
  // OldestLock reads the clock at some moment between these two readings, so the age must lie
  // between before - oldest and after - oldest. An exact age could not be expected.
  const common::Time before = common::Time::Now();
  auto lock = client_.OldestLock(cancel_);
  const common::Time after = common::Time::Now();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Locked);
  EXPECT_GE(lock->Age, before.Sub(oldest));
  EXPECT_LE(lock->Age, after.Sub(oldest));
  EXPECT_THAT(Log(), ElementsAre("[list][locks]", "[cat][lock][aaa]", "[cat][lock][bbb]",
                                 "[cat][lock][ccc]", "[cat][lock][ddd]"));
}

// No lock and no readable lock are both a success with Locked false; only a failed listing is an
// error.
TEST_F(FakeResticTest, OldestLockOutcomes) {
  auto none = client_.OldestLock(cancel_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, LockAge{});

  Answer("list.out", "aaa\n");
  // Year 1 is the zero time, which counts as no time at all, so this lock is skipped like an
  // unreadable one.
  Answer("cat-aaa.out", R"({"time":"0001-01-01T00:00:00Z"})");
  auto zero = client_.OldestLock(cancel_);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->Locked);

  Answer("list.err", "Fatal: unable to open config file\n");
  // list.out still names aaa, but the exit code decides: the output of a failed run is not used.
  Answer("list.code", "1");
  auto failed = client_.OldestLock(cancel_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1: Fatal: unable to open config file");
}

TEST_F(FakeResticTest, FailuresAndBadOutput) {
  Answer("snapshots.code", "3");
  auto bare = client_.Snapshots(cancel_);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "exit status 3");  // no stderr, no colon

  Answer("stats.out", "<html>proxy error</html>");
  auto stats = client_.Stats(cancel_);
  ASSERT_FALSE(stats);
  EXPECT_THAT(stats.error().message(), ::testing::StartsWith("parse stats json: "));

  Answer("key.out", "[{}, {}, {}]");
  EXPECT_EQ(client_.KeyCount(cancel_), 3);
  Answer("version.out", "restic 0.16.4 compiled with go1.21.6 on linux/amd64\n");
  EXPECT_EQ(client_.Version(cancel_), "0.16.4");

  // The copy keeps the environment and leaves client_ pointing at the script.
  Client missing = client_;
  missing.Bin = (dir_.path() / "no-restic-here").string();
  auto none = missing.Snapshots(cancel_);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no-restic-here: No such file or directory"));
  // A program looked up in the search path and not found there names the path searched.
  missing.Bin = "ambervane-no-restic-here";
  auto unknown = missing.Snapshots(cancel_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "ambervane-no-restic-here is not installed: not found in the agent's PATH (" +
                std::string(std::getenv("PATH")) + ")");
}

// Both dump calls turn restic's message about a missing path into kSampleNotFound, whatever its
// letter case. DumpSHA256 is also held to its text, which names the path asked for in place of
// restic's wording.
TEST_F(FakeResticTest, DumpNotFoundInAnyLetterCase) {
  Answer("dump.err", "cannot dump file: path \"/etc/x\" Not FOUND in snapshot\n");
  Answer("dump.code", "1");
  auto digest = client_.DumpSHA256(cancel_, "", "/etc/x");
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error().Is(common::ErrorKind::kSampleNotFound));
  EXPECT_EQ(digest.error().message(), "sample file not found in snapshot: /etc/x");
  auto dumped =
      client_.Dump(cancel_, "abc", "/etc/x", [](std::string_view) { return common::Status{}; });
  ASSERT_FALSE(dumped);
  EXPECT_TRUE(dumped.error().Is(common::ErrorKind::kSampleNotFound));

  // dump.code is still 1, so only the text on standard error separates this failure from a missing
  // file.
  Answer("dump.err", "Fatal: wrong password or no key found\n");
  auto other = client_.DumpSHA256(cancel_, "", "/etc/x");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(common::ErrorKind::kSampleNotFound));
  EXPECT_EQ(other.error().message(), "exit status 1: Fatal: wrong password or no key found");
}

TEST_F(FakeResticTest, DumpStreams) {
  Answer("dump.out", "hello");
  auto digest = client_.DumpSHA256(cancel_, "", "/etc/hosts");
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->SHA256, common::Sha256Hex("hello"));
  EXPECT_EQ(digest->Bytes, 5);

  std::string got;
  auto s = client_.Dump(cancel_, "abc", "/etc/hosts", [&](std::string_view chunk) {
    got.append(chunk);
    return common::Status{};
  });
  EXPECT_TRUE(s);
  EXPECT_EQ(got, "hello");

  // A failing sink fails the dump, and its error comes back as it is, with no exit status in
  // front.
  auto refused = client_.Dump(cancel_, "abc", "/etc/hosts",
                              [](std::string_view) { return common::Fail("pipe closed"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pipe closed");
}

TEST_F(FakeResticTest, SampleChoiceOutcomes) {
  Answer("ls.out", ReadFixture("ls_0.14.jsonl"));
  EXPECT_EQ(client_.PickSampleFile(cancel_, ""), "/srv/app/home/a/x");

  // Only tiny files: the smallest, and restic ran to its end, so no unlock.
  fs::remove(dir_.path() / "log");
  // Both sizes are under the 1024 bytes from which a file is taken at once, so the whole listing
  // is read and the smaller one wins, though it comes second.
  Answer("ls.out", R"({"type":"file","path":"/b","size":20})"
                   "\n"
                   R"({"type":"file","path":"/a","size":10})");
  EXPECT_EQ(client_.PickSampleFile(cancel_, "abc"), "/a");
  EXPECT_THAT(Log(), ElementsAre("[ls][--json][--][abc]"));

  Answer("ls.out", R"({"struct_type":"snapshot"})");
  auto empty = client_.PickSampleFile(cancel_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no file found in latest snapshot");
  // Nothing to restore is told apart from a listing that failed.
  EXPECT_TRUE(empty.error().Is(common::ErrorKind::kSampleNotFound));

  // ls.out still lists no file, yet the exit code comes first: the caller sees restic's reason and
  // not "no file found".
  Answer("ls.err", "Fatal: invalid id \"abc\"\n");
  Answer("ls.code", "1");
  auto failed = client_.PickSampleFile(cancel_, "abc");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1: Fatal: invalid id \"abc\"");
  EXPECT_FALSE(failed.error().Is(common::ErrorKind::kSampleNotFound));
}

// Once a fitting file turns up, the client stops restic and does not wait for the end of the
// listing. A restic stopped midway may leave its lock, hence the unlock after it.
TEST_F(FakeResticTest, SampleChoiceStopsTheListingAndUnlocks) {
  // A listing that would go on for a minute after its first fitting file.
  Answer("ls.out", ReadFixture("ls_0.14.jsonl"));
  Answer("ls.sleep", "60");
  EXPECT_EQ(client_.PickSampleFile(cancel_, ""), "/srv/app/home/a/x");
  EXPECT_THAT(Log(), ElementsAre("[ls][--json][--][latest]", "[unlock]"));
}

}  // namespace
}  // namespace ambervane::restic
