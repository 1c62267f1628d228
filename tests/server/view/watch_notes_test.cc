// Watch findings on a repository row, their notes, and the host's cache line.
#include "server/view/watch_notes.h"

#include <gtest/gtest.h>

#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::FreeHistory;
using testing::Regular;

// The 64-bit base matters: 35 * GB does not fit in 32 bits.
constexpr int64_t GB = int64_t{1} << 30;

// Fills one row that meets four of the five findings at once and comes close to the fifth, then
// fills it again with nothing to report.
TEST(WatchNotes, FillWatchSetsEveryFinding) {
  const common::Time now = At(20, 12);
  // 9 of 10 snapshots went 36 hours before now, the job has run for 13 hours, and the mode 0644
  // lets everyone read the password file.
  RepoRow row{
      .Name = "main",
      .FreeBytes = 35 * GB,
      .Job =
          protocol::JobDiag{
              .Found = true, .Unit = "backup.service", .LastRun = now.Add(-13h), .Running = true},
      .Health = protocol::RepoHealth{
          .Retention =
              protocol::Retention{.LastRemoved = At(19), .LastRemovedCount = 9, .RemovedFrom = 10},
          .PasswordFile = "/etc/restic/pw",
          .PasswordFileMode = "0644"}};
  // The snapshots serve two rules: their spacing gives the cadence for the stuck job, and their
  // equal content gives the frozen source. The free space falls by 10 GB a day, so 35 GB last 3.5
  // days, which the text rounds to 4.
  FillWatch(row, Regular(At(1), 10, 86400),
            FreeHistory({{20500, 65 * GB}, {20501, 55 * GB}, {20502, 45 * GB}, {20503, 35 * GB}}),
            now);
  EXPECT_TRUE(row.MassWhy.starts_with("9 of 10 snapshots disappeared at once")) << row.MassWhy;
  // The ten daily snapshots give a 24-hour cadence: 13 hours of running is not stuck yet.
  EXPECT_EQ(row.StuckWhy, "");
  EXPECT_TRUE(row.FillWhy.starts_with("the disk with this repository fills up in about 4 days"))
      << row.FillWhy;
  EXPECT_TRUE(row.FrozenWhy.starts_with("the last 10 backups hold exactly the same 100 files"))
      << row.FrozenWhy;
  EXPECT_EQ(row.PwWhy,
            "the password file /etc/restic/pw is readable by every user on the host (0644)");

  // A fresh fill clears what no longer holds.
  row.Health.reset();
  row.Job.reset();
  // FillWatch has to write the fields even when it finds nothing. If it only set them on a
  // finding, the texts of the first call would still stand here.
  FillWatch(row, {}, "", now);
  // The joined text is empty only if all five are, and a failure prints what was left over.
  EXPECT_EQ(row.MassWhy + row.StuckWhy + row.FillWhy + row.FrozenWhy + row.PwWhy, "");
}

// What counts is the read bit for others: 0604 is a finding, while 0640 gives read access to the
// group only and is not. A mode that is not an octal number, such as 0694 with its 9, gives no
// finding, and neither does a mode without a file path.
TEST(WatchNotes, PasswordFileModes) {
  struct Case {
    std::string file, mode;
    bool readable;
  };
  const Case cases[] = {
      {"/etc/restic/pw", "0644", true},       {"/etc/restic/pw", "0604", true},
      {"/etc/restic/pw", "0640", false},      {"/etc/restic/pw", "0600", false},
      {"/etc/restic/pw", "rw-r--r--", false}, {"/etc/restic/pw", "", false},
      {"/etc/restic/pw", "0694", false},      {"", "0644", false},
  };
  for (const Case& c : cases) {
    RepoRow row{.Health = protocol::RepoHealth{.PasswordFile = c.file, .PasswordFileMode = c.mode}};
    FillWatch(row, {}, "", At(1));
    EXPECT_EQ(!row.PwWhy.empty(), c.readable) << c.file << " " << c.mode;
  }
}

TEST(WatchNotes, OneNotePerFindingInOrder) {
  RepoRow row{.Name = "main",
              .Location = "rest:http://backup:8000/main",
              .Job = protocol::JobDiag{.Unit = "restic-backup.service"},
              .Health = protocol::RepoHealth{.PasswordFile = "/etc/restic/pw"},
              .MassWhy = "mass",
              .StuckWhy = "the backup job restic-backup.service has been running for 25h",
              .FillWhy = "fill",
              .FrozenWhy = "frozen — is it?",
              .PwWhy = "pw"};
  const std::vector<Note> notes = watchNotes(row);
  // The checks below read notes by index up to 5, so a wrong count has to end the test.
  ASSERT_EQ(notes.size(), 6u);
  std::vector<std::string> summary;
  for (const Note& n : notes) summary.push_back(n.Level + " " + n.Icon + " " + n.Text);
  // Two bad notes come first, then three warnings, then the info note. Each text starts with a
  // capital although the findings are stored in lower case.
  EXPECT_EQ(summary,
            (std::vector<std::string>{"bad ✗ Mass",
                                      "bad ✗ The backup job restic-backup.service has been "
                                      "running for 25h",
                                      "warn ! Fill", "warn ! Frozen — is it?", "warn ! Pw",
                                      "info i Plain HTTP connection to the repository"}));
  // The title is compared in full once, to pin its three sections and the line breaks between
  // them; the other notes are checked by their start or end.
  EXPECT_EQ(notes[1].Title,
            "What happened\nThe backup job restic-backup.service has been running for 25h.\n\n"
            "Why it matters\nWhile it hangs, no new backup is made, and it holds a lock on the "
            "repository — nothing fails loudly.\n\nWhat to do"
            "\n• See what it is doing: `systemctl status restic-backup.service` and "
            "`journalctl -u restic-backup.service -n 50`."
            "\n• A hung sftp/NFS/SMB mount is the usual cause — check the storage is reachable."
            "\n• Stop it (`systemctl stop restic-backup.service`); the next scheduled run starts "
            "clean. Ambervane clears the stale lock by itself.");
  EXPECT_TRUE(notes[2].Title.starts_with(
      "What happened\nFill. The forecast follows the free space measured once a day over the "
      "last weeks.\n\n"));
  // A finding that ends in a question mark gets no full stop after it, unlike "Fill." above.
  EXPECT_TRUE(notes[3].Title.starts_with("What happened\nFrozen — is it?\n\n"));
  EXPECT_TRUE(
      notes[4].Title.ends_with("\n• Make it readable by its owner only: `chmod 600 "
                               "/etc/restic/pw`."));
  EXPECT_TRUE(notes[5].Title.starts_with(
      "What happened\nThe repository rest:http://backup:8000/main is reached over http://, "
      "without TLS.\n\n"));
  // Watch notes carry their advice in the title, so the two other text fields stay empty.
  for (const Note& n : notes) EXPECT_EQ(n.Fix + n.Raw, "");
}

// Without a job record there is no unit name to quote, so the command shows a placeholder for the
// reader to fill in.
TEST(WatchNotes, StuckJobWithoutUnitNamesTheService) {
  const std::vector<Note> notes = watchNotes(RepoRow{.StuckWhy = "stuck"});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].Title.find("`systemctl stop <backup service>`"), std::string::npos);
}

TEST(WatchNotes, NoFindingsNoNotes) {
  EXPECT_TRUE(watchNotes(RepoRow{.Location = "rest:https://backup/main"}).empty());
}

TEST(WatchNotes, HostInfo) {
  using protocol::CacheDir;
  using protocol::HostHealth;
  // 3 * GB / 2 is 1.5 GB, which checks the decimal in the text.
  const CacheDir cache{.Path = "/root/.cache/restic",
                       .Bytes = 3 * GB / 2,
                       .FreeBytes = 40 * GB,
                       .TotalBytes = 100 * GB};
  EXPECT_EQ(hostInfo(HostHealth{.Caches = {cache}}, {}), "restic cache 1.5 GB (40.0 GB free)");
  CacheDir unknownDisk = cache;
  // A total of 0 stands for a disk whose size is not known. The free figure is then left out,
  // although FreeBytes still says 40 GB.
  unknownDisk.TotalBytes = 0;
  // The second cache does know its disk, yet it adds neither its size nor its free space to the
  // line.
  EXPECT_EQ(HostInfo(HostHealth{.Caches = {unknownDisk, cache}}, {}), "restic cache 1.5 GB");
  EXPECT_EQ(hostInfo(HostHealth{}, {}), "");
  // A host without a health record reads the same as one whose record lists no caches.
  EXPECT_EQ(hostInfo(std::nullopt, {}), "");
}

}  // namespace
}  // namespace ambervane::view
