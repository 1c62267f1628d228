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

// Every kind's wording as the operator reads it on the notifications page and in messages.
TEST(Messages, EveryKindsDefaultTitlesAndWhenText) {
  struct Row {
    std::string_view key, name, severity;
    bool positive;
    std::string_view problem, fixed, when;
  };
  const Row rows[] = {
      {"restore_fail", "Restore test failed", "fail", false, "Restore test FAILED on {where}",
       "Recovered: {where}",
       "A file could not be restored from a snapshot — that backup may be unusable."},
      {"restore_live", "Live file differs from its backup", "warn", false,
       "Live file differs from its backup on {where}",
       "Live file matches its backup again on {where}",
       "A sample restored intact, but the file on the host differs from it although its size and "
       "time are unchanged — it was changed with its time kept, or is damaged on the host's disk."},
      {"integrity", "Repository check failed", "fail", false, "Repository check failed on {where}",
       "Recovered: {where}", "restic check found damage in the repository."},
      {"silent", "Host went silent", "critical", false, "Host {host} is silent",
       "Host {host} is back",
       "The agent on a host stopped reporting — the host may be down or the agent stopped."},
      {"stale", "Backups stopped", "warn", false, "Backups stopped on {where}",
       "Backups resumed on {where}", "No new backup arrived for longer than usual."},
      {"job", "Backup job failing", "warn", false, "Backup job failing on {where}",
       "Backup job OK again on {where}",
       "The job that makes the backup (systemd timer / cron) fails or doesn't start."},
      {"anomaly", "Backup much smaller than usual", "warn", false,
       "Newest backup much smaller than usual on {where}", "Backup size back to normal on {where}",
       "The newest backup is empty or much smaller than the ones before — data may be missing "
       "from it."},
      {"dump", "Database dump incomplete", "warn", false,
       "Database dump in the backup is incomplete on {where}",
       "Database dump complete again on {where}",
       "A database dump inside the newest backup is missing or cut off."},
      {"mass_delete", "Many backups deleted at once", "critical", false,
       "Backups deleted on {where}", "No more backups disappearing on {where}",
       "Many snapshots vanished between two checks — a wrong forget policy, or someone "
       "(ransomware) wiping the backups."},
      {"stuck", "Backup job hanging", "warn", false, "Backup hanging on {where}",
       "Backup job no longer hanging on {where}",
       "The backup job has been running much longer than backups usually come — often a hung "
       "network share or ssh."},
      {"disk_full", "Backup disk filling up", "warn", false, "Backup disk filling up on {where}",
       "Backup disk no longer filling up on {where}",
       "At the current rate the disk holding a repository is full within 14 days."},
      {"missing", "Required file missing from the backup", "fail", false,
       "Required file missing on {where}", "Required files back in the backup on {where}",
       "A file on the host's required list is not in the newest backup, or no repository backs "
       "it up at all."},
      {"skipped", "Backup skipped files", "warn", false, "Backup skipped files on {where}",
       "Backup reads every file again on {where}",
       "restic finished the backup but could not read some files (permissions, I/O errors) — "
       "they are not in it."},
      {"retention", "Old backups never removed", "warn", false,
       "Old backups are never removed on {where}", "Old backups are removed again on {where}",
       "No old snapshot was removed for 30 days — restic forget isn't running, the repository "
       "only grows."},
      {"disk", "restic cache filling the disk", "warn", false, "Disk almost full on {host}",
       "Disk has room again on {host}",
       "The disk holding restic's cache is nearly full — backups and checks can fail."},
      {"metadata", "Can't read repository", "warn", false, "Can't read repository on {where}",
       "Recovered: {where}",
       "The agent could not open or list the repository (password, permissions, storage "
       "unreachable)."},
      {"lock", "Repository locked", "warn", false, "Repository locked on {where}",
       "Recovered: {where}", "A stale restic lock is blocking the repository."},
      {"restore_ok", "Restore test passed", "ok", true, "Restore test passed on {where}", "",
       "A file was restored from a snapshot and read back in full — the backup works. Sent after "
       "every passing test, unless another snapshot of the repository still fails its test."},
      {"integrity_ok", "Repository check passed", "ok", true, "Repository check passed on {where}",
       "", "restic check found no damage in the repository. Sent after every passing check."},
  };
  const auto kinds = MessageKinds();
  ASSERT_EQ(kinds.size(), std::size(rows));
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Row& want = rows[i];
    const MessageKind& k = kinds[i];
    SCOPED_TRACE(want.key);
    EXPECT_EQ(k.Key, want.key);
    EXPECT_EQ(k.Name, want.name);
    EXPECT_EQ(k.Severity, want.severity);
    EXPECT_EQ(k.Positive, want.positive);
    EXPECT_EQ(k.Problem, std::string(want.problem) + "\n{detail}");
    EXPECT_EQ(k.Fixed, want.fixed.empty() ? "" : std::string(want.fixed) + "\n{detail}");
    EXPECT_EQ(k.When, want.when);
  }
}

TEST(Messages, FillReplacesInOnePass) {
  EXPECT_EQ(Fill("{host}|{repo}|{where}|{detail}|{other}", "h", "", "{repo}"),
            "h||h|{repo}|{other}");
  EXPECT_EQ(Fill("{where}", "h", "r", ""), "h/r");
}

}  // namespace
}  // namespace ambervane::alert
