// The online backup on real database files, taken while a writer keeps committing check-ins.
#include "server/store/backup.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempStore;

// The folder of the store's own file, where the tests place their copies and look for leftovers.
fs::path Folder(const TempStore& s) { return fs::path(s.path()).parent_path(); }

// A copy taken under load holds every check-in acknowledged before it began, reads back whole,
// and is one private file that a server can open as its database.
TEST(Backup, UnderLoadHoldsEveryAcknowledgedCheckIn) {
  TempStore s;
  auto token = s->EnrollHost("db-01");
  ASSERT_TRUE(token);
  const int64_t host = *s->AuthToken(*token);
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each round saves one repository under a new name with one result, so n check-ins make n
    // repository rows and n results. The counter moves only after SaveCheckIn has returned, so it
    // never runs ahead of what is saved.
    for (int n = 1; !stop; ++n) {
      CheckIn c{.AgentVersion = "106",
                .ReportInterval = 1h,
                .SentAt = common::Time::FromUnix(1'700'000'000 + n),
                .Repos = {{.Name = "repo-" + std::to_string(n),
                           .Results = {{.Kind = "metadata", .Status = "ok"}}}}};
      if (!s->SaveCheckIn(host, c)) return;
      acknowledged = n;
    }
  });
  while (acknowledged < 50) std::this_thread::sleep_for(1ms);

  // Read before the backup starts, this is the least the copy must hold: with 50 acknowledged
  // here, 49 results in the copy would mean a lost check-in.
  const int before = acknowledged;
  const fs::path copy = Folder(s) / "backup.db";
  auto r = BackupDatabase(s.path(), copy.string());
  const int after = acknowledged;
  // The writer is joined before the first assertion, since a failed ASSERT returns from the test
  // and destroying a thread that is still joinable ends the process.
  stop = true;
  writer.join();
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(r->bytes, static_cast<int64_t>(fs::file_size(copy)));
  // Exactly read and write for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  // "delete" rather than "wal" means that the copy needs no -wal file beside it and can be moved
  // as a single file.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
  const int64_t results = db.execAndGet("SELECT count(*) FROM check_result").getInt64();
  EXPECT_GE(results, before);
  EXPECT_LE(results, after);
  // Whole check-ins only: each repository row came with its result.
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM repository").getInt64(), results);
  for (const auto& entry : fs::directory_iterator(Folder(s))) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(copy.string() + "-wal"));

  // Opening the copy as a live store comes last, so that the checks above see it as the backup
  // left it.
  auto reopened = Store::Open(copy.string());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE((*reopened)->HostExists("db-01").value_or(false));
}

// A second backup replaces the first only once it is whole; refusals leave no file behind.
TEST(Backup, ReplacesTheFormerCopyAndRefusesWhatIsNoBackupFile) {
  TempStore s;
  const fs::path copy = Folder(s) / "backup.db";
  ASSERT_TRUE(BackupDatabase(s.path(), copy.string()));
  // Enrolled between the two backups, this host can only be in the copy if the second one replaced
  // the first.
  ASSERT_TRUE(s->EnrollHost("later"));
  ASSERT_TRUE(BackupDatabase(s.path(), copy.string()));
  {
    // The inner scope closes this connection before the copy is named as a target again below.
    SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM host WHERE name = 'later'").getInt(), 1);
  }

  fs::create_directories(Folder(s) / "folder");
  // The link has a different path but leads to the database, so comparing path strings would not
  // reveal that source and target are one file.
  fs::create_symlink(s.path(), Folder(s) / "link.db");
  const struct {
    std::string from, to, error;
  } cases[] = {
      {(Folder(s) / "missing.db").string(), copy.string(), "No such file or directory"},
      {s.path(), (Folder(s) / "folder").string(), "is a folder"},
      {s.path(), s.path(), "is the database itself"},
      {s.path(), (Folder(s) / "link.db").string(), "is the database itself"},
      {s.path(), (Folder(s) / "no-such-folder" / "b.db").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = BackupDatabase(c.from, c.to);
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  for (const auto& entry : fs::directory_iterator(Folder(s))) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  // The database itself was named as a target twice and must still answer.
  EXPECT_TRUE(s->HostExists("later").value_or(false));
}

}  // namespace
}  // namespace ambervane::store
