/*
 * Checks how restic's output becomes values and how its standard error becomes errors, on plain
 * text and with no process started. Parsers of a whole JSON document mostly return a result whose
 * error begins with a fixed prefix for that document. Listings go line by line instead: a lister,
 * checker or picker is fed the lines, keeps what it needs and is asked for its answer afterwards.
 * The lock and not-found decisions rest on restic's wording, so their cases quote its messages.
 */
#include "agent/restic/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/restic/testutil.h"

namespace ambervane::restic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFixture;
using ::testing::StartsWith;

common::Time At(std::string_view rfc3339) { return *common::Time::ParseRFC3339(rfc3339); }

std::vector<std::string> Paths(const std::vector<FoundFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// wrap trims standard error, drops retry lines when something else is left, and appends the rest
// as far as it fits 200 bytes, keeping the end. A long error text does not use up all the room:
// after 190 bytes of it there are still 64 for the tail, the 3 bytes of "…" and 61 of text.
TEST(WrapTest, AppendsTheEndOfStandardError) {
  const std::string long_err = std::string(700, 'a') + std::string(300, 'z');
  struct Case {
    std::string stderr_text;
    std::string want;
  };
  // The numbers come from the 200 bytes: "exit status 1: " takes 15, so 185 bytes of standard
  // error fit whole. When it has to be cut, "…" takes 3 more and 182 remain. "bbbé" with 181 c's
  // is 186 bytes, one too many; its last 182 bytes would begin with the second byte of "é", so the
  // tail drops that byte too.
  const Case cases[] = {
      {"", "exit status 1"},
      {" \n\t\n", "exit status 1"},
      {"Fatal: wrong password\n", "exit status 1: Fatal: wrong password"},
      {"  two\nlines  \n", "exit status 1: two\nlines"},
      // The whole text fits the 200 bytes a verdict quotes, so it ends on restic's reason.
      {long_err, "exit status 1: …" + std::string(182, 'z')},
      {std::string(185, 'b'), "exit status 1: " + std::string(185, 'b')},
      // The cut would fall inside "é": the tail starts after it.
      {"bbbé" + std::string(181, 'c'), "exit status 1: …" + std::string(181, 'c')},
      // restic's retries are dropped; its last line says why it gave up.
      {"Load(<data/52>, 3042, 0) returned error, retrying after 552ms: unexpected EOF\n"
       "cannot dump file: ReadFull(<data/52>): unexpected EOF\n",
       "exit status 1: cannot dump file: ReadFull(<data/52>): unexpected EOF"},
      // Stopped while retrying: the retries are all there is.
      {"Load(<data/52>, 3042, 0) returned error, retrying after 552ms: unexpected EOF",
       "exit status 1: Load(<data/52>, 3042, 0) returned error, retrying after 552ms: unexpected "
       "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text.substr(0, 40));
    EXPECT_EQ(wrap(common::Error("exit status 1"), c.stderr_text).message(), c.want);
  }
  // Adding text must not change the kind, since a missing file is told by its kind.
  EXPECT_TRUE(wrap(SampleNotFound("/x"), "boom").Is(common::ErrorKind::kSampleNotFound));
  // After a long error text, the end of standard error still shows.
  EXPECT_EQ(wrap(common::Error(std::string(190, 'e')), long_err).message(),
            std::string(190, 'e') + ": …" + std::string(61, 'z'));
}

TEST(WrapTest, AMissingPackEndsOnResticsLastLine) {
  // restic 0.14's standard error for a dump whose data pack is gone: ten retries, then why.
  for (const std::string name : {"dump_missing_pack_0.14.stderr",
                                 "dump_rest_missing_pack_0.14.stderr"}) {
    SCOPED_TRACE(name);
    const std::string err = ReadFixture(name);
    // The text ends in a newline. Searching from size - 2 passes over it and finds the newline
    // before the last line; pop_back then removes the final one.
    std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    last.pop_back();
    const std::string got = wrap(common::Error("exit status 2"), err).message();
    EXPECT_EQ(got, "exit status 2: " + last);
    // A missing pack must not pass for a file that the snapshot lacks.
    EXPECT_FALSE(isNotFound(err));
  }
}

// isLockError goes by the wording and not by the exit status: lock errors come with status 1 and
// 11 here, and status 1 also stands in front of errors that are none. Check unlocks the repository
// only for a lock error, so a false yes would cause a needless unlock and retry.
TEST(ClassifyTest, LockErrors) {
  struct Case {
    std::string text;
    bool lock;
  };
  const Case cases[] = {
      {"exit status 1: unable to create lock in backend: repository is already locked by PID 7",
       true},
      {"exit status 11: lock was created at 2024-01-01 10:00:00 (5m ago)", true},
      {"exit status 1: the `unlock` command can be used to remove stale locks", true},
      {"exit status 1: Fatal: wrong password or no key found", false},
      {"exit status 1: Fatal: unable to open repository", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLockError(common::Error(c.text)), c.lock) << c.text;
  }
}

// isNotFound may say yes only when restic names a path missing from the snapshot. Too wide a match
// would report a broken or unreachable repository as a missing sample file.
TEST(ClassifyTest, NotFound) {
  struct Case {
    std::string stderr_text;
    bool not_found;
  };
  // The words "not found" are not enough by themselves. "cannot dump file" does not settle it
  // either, as it also opens messages about packs and trees.
  const Case cases[] = {
      {"cannot dump file: path \"/etc/x\" not found in snapshot", true},
      {"Fatal: cannot dump file: path \"/etc/x\" not found in snapshot\n", true},
      {"CANNOT DUMP FILE: PATH \"/ETC/X\" NOT FOUND IN SNAPSHOT", true},
      {ReadFixture("dump_missing_path_0.14.stderr"), true},
      // Words of a back end or a file system, not of a path missing from the snapshot: a
      // missing pack, a REST server answering Not Found, a file the repository lacks.
      {"Path Not Found", false},
      {"NOT FOUND", false},
      {"open /srv/x: No such file or directory", false},
      {"cannot dump file: ReadFull(<data/e0>): open /r/data/e0/e0aa: no such file or directory",
       false},
      {"cannot dump file: ReadFull(<data/e0>): unexpected status 404 Not Found", false},
      {"cannot dump file: ReadFull(<data/e0>): <data/e0> does not exist", false},
      {"cannot dump file: tree 1a2b not found in repository", false},
      {"invalid id \"abc\": no matching ID found for prefix \"abc\"", false},
      {"Fatal: wrong password or no key found", false},
      {"", false},
      // The repository could not be opened; no file was looked for.
      {"Fatal: unable to open config file: stat /srv/r/config: no such file or directory\n"
       "Is there a repository at the following location?",
       false},
      {"Fatal: repository does not exist: unable to open config file: stat /r/config: no such "
       "file or directory",
       false},
      {"Fatal: unable to open repository at sftp:h:/r: exec: \"ssh\": executable file not found "
       "in $PATH",
       false},
      {"Resolving password failed: exec: \"pass\": executable file not found in $PATH", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNotFound(c.stderr_text), c.not_found) << c.stderr_text;
  }
}

// Wrap puts "restore: " in front and leaves the kind, so a test by kind still works where a
// comparison of messages would fail.
TEST(ClassifyTest, SampleNotFoundIsKnownByKind) {
  common::Error e = SampleNotFound("/etc/hosts").Wrap("restore");
  EXPECT_TRUE(e.Is(common::ErrorKind::kSampleNotFound));
  EXPECT_EQ(e.message(), "restore: sample file not found in snapshot: /etc/hosts");
  EXPECT_EQ(ErrSampleNotFound().message(), "sample file not found in snapshot");
}

TEST(PathTest, ParentDir) {
  struct Case {
    std::string path, parent;
  };
  // A path with no slash, the empty path and the root itself all have the parent "/". A relative
  // path with a slash keeps its own parent: "rel/x" gives "rel".
  const Case cases[] = {
      {"/etc/hosts", "/etc"}, {"/etc", "/"},    {"etc", "/"}, {"", "/"}, {"/", "/"},
      {"/a/b/c", "/a/b"},     {"rel/x", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.path), c.parent) << c.path;
}

// The version is the second word, and the first must be "restic". One leading "v" is dropped, so
// "vv1" gives "v1". An empty string means that no version was read.
TEST(VersionTest, ReadsTheReleaseNumber) {
  struct Case {
    std::string text, version;
  };
  const Case cases[] = {
      {"restic 0.16.4 compiled with go1.21.6 on linux/amd64\n", "0.16.4"},
      {"restic v0.17.0 compiled with go1.22.5 on linux/arm64", "0.17.0"},
      {"restic vv1", "v1"},
      {"  restic\t0.9.6\n", "0.9.6"},
      {"rustic 0.5.0", ""},
      {"restic", ""},
      {"", ""},
      {ReadFixture("version_0.14.txt"), "0.14.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.version) << c.text;
}

TEST(SnapshotsTest, Restic014HasNoSummary) {
  auto s = ParseSnapshots(ReadFixture("snapshots_0.14.json"));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].ShortID, "eefafb41");
  // The eight digits are a fraction of a second and mean 290003690 nanoseconds.
  EXPECT_EQ((*s)[0].Time, At("2026-12-15T11:13:26.29000369Z"));
  EXPECT_THAT((*s)[0].Paths, ElementsAre("/srv/app"));
  EXPECT_EQ((*s)[0].Hostname, "vm");
  EXPECT_EQ((*s)[1].Hostname, "web2");
  EXPECT_FALSE((*s)[0].Summary);
  EXPECT_FALSE((*s)[1].Summary);
}

TEST(SnapshotsTest, NewerReleasesCarryASummary) {
  auto s = ParseSnapshots(ReadFixture("snapshots_0.17.json"));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->size(), 2u);
  const Snapshot& first = (*s)[0];
  // At +02:00 this moment is already 01:30:04 on August 2. Times compare equal as instants, while
  // Offset keeps the zone's 7200 seconds.
  EXPECT_EQ(first.Time, At("2024-08-01T23:30:04.123456789Z"));
  EXPECT_EQ(first.Time.Offset(), 2 * 3600);
  EXPECT_THAT(first.Paths, ElementsAre("/home", "/etc"));
  ASSERT_TRUE(first.Summary);
  EXPECT_EQ(first.Summary->TotalFilesProcessed, 48226);
  // This is 20 GiB, more than 32 bits can hold.
  EXPECT_EQ(first.Summary->TotalBytesProcessed, 21474836480);
  EXPECT_FALSE((*s)[1].Summary);  // "summary": null
}

TEST(SnapshotsTest, EmptyAndBadInput) {
  struct Case {
    std::string json;
    bool ok;
    size_t count;
  };
  // Missing and unknown fields are accepted, but a known field of the wrong type fails the whole
  // list: 1.5 is no integer, and the row of nines is beyond 64 bits. "null" stands for an empty
  // list. Text after the closing bracket is an error as well.
  const Case cases[] = {
      {"[]", true, 0},
      {"null", true, 0},
      {"[{}]", true, 1},
      {"[{\"short_id\":\"ab\",\"unknown\":{\"x\":[1,2]}}]", true, 1},
      {"", false, 0},
      {"restic: command not found", false, 0},
      {"{\"short_id\":\"ab\"}", false, 0},
      {"[1]", false, 0},
      {"[{\"time\":5}]", false, 0},
      {"[{\"time\":\"yesterday\"}]", false, 0},
      {"[{\"paths\":\"/home\"}]", false, 0},
      {"[{\"summary\":{\"total_files_processed\":1.5}}]", false, 0},
      {"[{\"summary\":{\"total_bytes_processed\":99999999999999999999}}]", false, 0},
      {"[{\"summary\":7}]", false, 0},
      {"[] trailing", false, 0},
      {"[{\"short_id\":\"ab\"}", false, 0},
  };
  for (const auto& c : cases) {
    auto s = ParseSnapshots(c.json);
    // This must agree before going on, since the branches below read either the value or the
    // error.
    ASSERT_EQ(s.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(s->size(), c.count) << c.json;
    } else {
      EXPECT_THAT(s.error().message(), StartsWith("parse snapshots json: ")) << c.json;
    }
  }
}

TEST(StatsTest, ReadsTotals) {
  struct Case {
    std::string json;
    Stats want;
  };
  // A number that the output lacks stays 0: the raw fixtures fill the size and the second number,
  // the restore fixture the size and the third. An empty object is therefore valid.
  const Case cases[] = {
      {ReadFixture("stats_raw_0.14.json"), {3568, 16, 0}},
      {ReadFixture("stats_restore_0.14.json"), {2004112, 0, 12}},
      {ReadFixture("stats_raw_0.17.json"), {1073741824, 4096, 0}},
      {"{}", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto s = ParseStats(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.json;
  }
  // Unlike the list parsers for snapshots and keys, this one takes null for an error.
  for (std::string bad : {"", "[]", "null", "{\"total_size\":\"12\"}", "{\"total_size\":-"}) {
    auto s = ParseStats(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_THAT(s.error().message(), StartsWith("parse stats json: ")) << bad;
  }
}

TEST(FindTest, KeepsFilesInOutputOrder) {
  auto f = ParseFind(ReadFixture("find_0.14.json"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_THAT(Paths(*f),
              ElementsAre("/srv/app/etc/hosts", "/srv/app/etc/motd", "/srv/app/home/a/b/y",
                          "/srv/app/home/a/big.bin", "/srv/app/home/a/empty", "/srv/app/home/a/x"));
  EXPECT_EQ((*f)[3].Size, 2000000);
  EXPECT_EQ((*f)[4].Size, 0);
  EXPECT_EQ((*f)[0].Type, "file");

  // Matches are joined across snapshots in output order. A group with null or no matches adds
  // nothing, and a match without a size, like /b, is still kept.
  auto several =
      ParseFind(R"([{"matches":[{"path":"/a","type":"file","size":1}],"snapshot":"s1"},)"
                R"({"matches":null},{"hits":0},{"matches":[{"path":"/b","type":"file"}]}])");
  ASSERT_TRUE(several) << several.error().message();
  EXPECT_THAT(Paths(*several), ElementsAre("/a", "/b"));

  for (std::string bad :
       {"", "{}", "[1]", R"([{"matches":{}}])", R"([{"matches":[{"path":1}]}])"}) {
    auto r = ParseFind(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("parse find json: ")) << bad;
  }
}

TEST(KeyListTest, CountsKeys) {
  struct Case {
    std::string json;
    int64_t count;
  };
  const Case cases[] = {
      {ReadFixture("key_list_0.14.json"), 1},
      {R"([{"id":"a"},{"id":"b"}])", 2},
      {"[]", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    auto n = ParseKeyCount(c.json);
    ASSERT_TRUE(n) << c.json;
    EXPECT_EQ(*n, c.count) << c.json;
  }
  // These must fail and not give 0, which would read as a repository without keys.
  for (std::string bad : {"", "{}", "Fatal: wrong password"}) {
    auto n = ParseKeyCount(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_THAT(n.error().message(), StartsWith("parse key list: ")) << bad;
  }
}

// The result is optional and carries no reason: an unusable text gives nothing, and OldestLock
// passes over such a lock. The zero time of year 1 counts as unusable, as it would otherwise make
// the lock look about two thousand years old.
TEST(LockTest, ReadsCreationTime) {
  EXPECT_EQ(ParseLockTime(ReadFixture("cat_lock_0.14.json")), At("2026-12-15T11:13:34.49268737Z"));
  for (std::string none : {"", "not json", "{}", R"({"time":null})",
                           R"({"time":"0001-01-01T00:00:00Z"})", R"({"time":"soon"})", "[]"}) {
    EXPECT_FALSE(ParseLockTime(none)) << none;
  }
}

TEST(ListDirTest, KeepsFilesDirectlyInsideTheDirectories) {
  struct Case {
    std::string fixture;
    std::vector<std::string> dirs;
    std::vector<std::string> want;
  };
  // A file matches when its parent is one of the directories, written with or without a slash at
  // the end. /srv/app/home/a/ therefore does not give b/y, and /srv gives nothing, since no file
  // lies directly in it.
  const Case cases[] = {
      {"ls_0.14.jsonl",
       {"/srv/app/home/a/"},
       {"/srv/app/home/a/big.bin", "/srv/app/home/a/empty", "/srv/app/home/a/x"}},
      {"ls_0.14.jsonl",
       {"/srv/app/etc", "/srv/app/home/a/b"},
       {"/srv/app/etc/hosts", "/srv/app/etc/motd", "/srv/app/home/a/b/y"}},
      {"ls_0.14.jsonl", {"/srv"}, {}},
      // Bad lines, links, paths-less and ill-typed nodes are skipped.
      {"ls_0.17.jsonl", {"/home/a"}, {"/home/a/.profile", "/home/a/notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.dirs));
    dirLister lister(c.dirs);
    std::string text = ReadFixture(c.fixture);
    forEachLine(text, lister);
    EXPECT_EQ(Paths(std::move(lister).Files()), c.want);
  }
}

// The root is the one directory whose whole name is a slash; trimming it like the others would
// leave no match for /top, whose parent is "/".
TEST(ListDirTest, RootDirectoryListsTopLevelFiles) {
  dirLister lister({"/"});
  std::string text = R"({"type":"file","path":"/top","size":1})"
                     "\n"
                     R"({"type":"file","path":"/etc/hosts","size":1})";
  forEachLine(text, lister);
  EXPECT_THAT(Paths(std::move(lister).Files()), ElementsAre("/top"));
}

TEST(ExistsTest, ListsEachParentOnce) {
  struct Case {
    std::vector<std::string> paths, parents;
  };
  // Trailing slashes go before the parent is taken: "/etc/" gives "/" and "/b/z/" gives "/b".
  // Parents keep the order of first appearance, and the root is its own parent.
  const Case cases[] = {
      {{"/etc/hosts", "/etc/"}, {"/etc", "/"}},
      {{"/a/x", "/a/y", "/b/z/", "/a/x"}, {"/a", "/b"}},
      {{"/"}, {"/"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(existsParents(c.paths), c.parents) << ::testing::PrintToString(c.paths);
  }
}

TEST(ExistsTest, KeysAreThePathsAsRequested) {
  existsChecker checker;
  std::string text = ReadFixture("ls_0.14.jsonl") + "garbage\n{\"path\":\"\"}\n";
  forEachLine(text, checker);
  std::vector<std::string> paths = {
      "/srv/app/etc/hosts", "/srv/app/etc/", "/srv/app/etc/shadow", "/srv/app/home/a/b//", "/", ""};
  // The answer is keyed by the path as the caller wrote it, slashes included, so the caller can
  // look up its own string. "/" and "" count as present.
  std::map<std::string, bool> want = {{"/srv/app/etc/hosts", true},
                                      {"/srv/app/etc/", true},
                                      {"/srv/app/etc/shadow", false},
                                      {"/srv/app/home/a/b//", true},
                                      {"/", true},
                                      {"", true}};
  EXPECT_EQ(checker.Result(paths), want);
}

// A listing line of one file.
std::string File(const std::string& path, int64_t size) {
  // The path goes in unescaped, so it must hold no quote or backslash.
  return R"({"type":"file","path":")" + path + R"(","size":)" + std::to_string(size) + "}";
}

// A file of 1024 to 1048576 bytes is taken at once. Otherwise the smallest file seen is kept, even
// an empty one, and a tie stays with the earlier.
TEST(SampleTest, PrefersTheFirstMidSizedFileElseTheSmallest) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
    size_t lines_read;  // where reading stops
  };
  const Case cases[] = {
      {"only small files", {File("/a", 20), File("/b", 10)}, "/b", 2},
      {"big and empty", {File("/big", 2 << 20), File("/empty", 0)}, "/empty", 2},
      {"first in range wins at once",
       {File("/tiny", 1), File("/one", 1024), File("/two", 2048)},
       "/one",
       2},
      {"upper bound included", {File("/max", 1048576), File("/x", 5000)}, "/max", 1},
      {"just past the bound", {File("/over", 1048577), File("/under", 1023)}, "/under", 2},
      {"equal sizes keep the first", {File("/p", 7), File("/q", 7)}, "/p", 2},
      {"directories and junk skipped",
       {R"({"type":"dir","path":"/d","size":5000})", "{", File("", 5000), File("/f", 3)},
       "/f",
       4},
      {"nothing", {R"({"struct_type":"snapshot"})"}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    samplePicker picker;
    size_t read = 0;
    for (const auto& line : c.lines) {
      ++read;
      // True from Line means that the choice is settled and no later line can change it.
      if (picker.Line(line)) break;
    }
    EXPECT_EQ(picker.Choice(), c.want);
    EXPECT_EQ(read, c.lines_read);
  }
}

TEST(SampleTest, RealListing) {
  samplePicker picker;
  std::string text = ReadFixture("ls_0.14.jsonl");
  forEachLine(text, picker);
  EXPECT_EQ(picker.Choice(), "/srv/app/home/a/x");
}

}  // namespace
}  // namespace ambervane::restic

namespace ambervane::restic {
namespace {

// A record needs valid JSON, the type file, the exact path and an mtime; without one of them there
// is no record. A snapshot line has a time and paths too, but is no file.
TEST(FileRecordTest, OnlyTheRegularFileAskedForWithItsTime) {
  const std::string file =
      R"({"name":"a.txt","type":"file","path":"/d/a.txt","size":3,)"
      R"("mtime":"2026-12-16T01:04:32.511849549+01:00","struct_type":"node"})";
  auto rec = parseFileRecord(file, "/d/a.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Size, 3);
  // 01:04:32 at +01:00 is 00:04:32 UTC on December 16, which is 1797379472 seconds; the
  // nanoseconds are kept in full.
  EXPECT_EQ(rec->MTime, common::Time::FromUnix(1797379472, 511849549));
  const struct {
    std::string line;
    std::string path;
  } none[] = {
      {file, "/d/b.txt"},
      {R"({"name":"d","type":"dir","path":"/d/a.txt","mtime":"2026-12-16T01:04:32Z"})", "/d/a.txt"},
      {R"({"name":"a.txt","type":"file","path":"/d/a.txt","size":3})", "/d/a.txt"},
      {R"({"time":"2026-12-16T01:04:33Z","paths":["/d"],"struct_type":"snapshot"})", "/d/a.txt"},
      {"not json", "/d/a.txt"},
  };
  for (const auto& c : none) EXPECT_FALSE(parseFileRecord(c.line, c.path)) << c.line;
}

}  // namespace
}  // namespace ambervane::restic
