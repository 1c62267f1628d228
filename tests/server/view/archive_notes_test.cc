// The notes under an archive: restore test, dumps, and their fixed order.
#include "server/view/archive_notes.h"

#include <gtest/gtest.h>

#include "server/view/repo_rows.h"
#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using protocol::DumpCheck;

// Flattens each note to "level icon text", so one comparison covers the wording and the order.
// Titles are left out and checked separately.
std::vector<std::string> summaries(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const Note& n : notes) out.push_back(n.Level + " " + n.Icon + " " + n.Text);
  return out;
}

TEST(ArchiveNotes, RestoreNote) {
  // Every optional field is set here, so the title must show all its parts. The text shortens the
  // time to "May 1, 12:34", while the title keeps the full form.
  const RestoreRun ok{.Status = "ok",
                      .Detail = "sample file read back, hash matches",
                      .When = "2024-05-01 12:34 UTC",
                      .Snapshot = "4f2a9c1e",
                      .Seconds = "3.2 s",
                      .Count = 3};
  auto [note, present] = restoreNote(ok);
  ASSERT_TRUE(present);
  EXPECT_EQ(note.Level + " " + note.Icon + " " + note.Text, "ok ✓ Restore test OK · May 1, 12:34");
  EXPECT_EQ(note.Title,
            "Restore test · 2024-05-01 12:34 UTC — sample file read back, hash matches · snapshot "
            "4f2a9c1e · 3.2 s · 3 snapshots tested");

  // A failed run shows its reason in the text instead of the time. Snapshot and Seconds are empty
  // and drop out of the title, and a Count of 1 adds no "snapshots tested" part.
  RestoreRun fail{
      .Status = "fail", .Detail = "hash mismatch", .When = "2024-05-01 12:34 UTC", .Count = 1};
  std::tie(note, present) = restoreNote(fail);
  EXPECT_EQ(note.Level + " " + note.Icon + " " + note.Text,
            "bad ✗ Restore test failed · hash mismatch");
  EXPECT_EQ(note.Title, "Restore test · 2024-05-01 12:34 UTC — hash mismatch");

  // A warning means the test did not complete: the text gives the reason and leaves out the time.
  RestoreRun warn{.Status = "warn", .Detail = "sample file gone", .When = "soon"};
  EXPECT_EQ(restoreNote(warn).first.Text, "Restore test not completed · sample file gone");
  // A time that does not read stays as it is.
  RestoreRun odd{.Status = "ok", .When = "yesterday"};
  EXPECT_EQ(restoreNote(odd).first.Text, "Restore test OK · yesterday");
  // Without a run, the second member of the pair is false, which tells the caller there is no note
  // to show.
  EXPECT_FALSE(restoreNote(std::nullopt).second);
}

TEST(ArchiveNotes, RestoreNoteSaysWhatTheLiveFileShowed) {
  // The live-file result can change the level: "differs" turns a passed restore into a warning.
  // "identical" only extends the text, while "changed", "missing" and "too_large" leave the
  // summary alone and explain themselves in the title.
  const struct {
    std::string live;
    std::string summary;    // level, icon, text
    std::string last_line;  // of the description
  } cases[] = {
      {"identical",
       "ok ✓ Restore test OK · May 1, 12:34 · restored bytes identical to the live file",
       "Restored bytes identical to the live file"},
      {"differs", "warn ! Restore test OK, but the live file differs · May 1, 12:34",
       "The live file differs from the restored copy although its size and modification time "
       "are unchanged — restic checks its own data while reading, so the file on the host was "
       "changed with its time kept, or is corrupted on the host's disk"},
      {"changed", "ok ✓ Restore test OK · May 1, 12:34",
       "Not compared with the live file — changed since the backup"},
      {"missing", "ok ✓ Restore test OK · May 1, 12:34",
       "Not compared — no live file at that path"},
      {"too_large", "ok ✓ Restore test OK · May 1, 12:34",
       "Not compared — the live file is over the size limit"},
      // Results of agents that do not compare read as before.
      {"", "ok ✓ Restore test OK · May 1, 12:34",
       "Restore test · 2024-05-01 12:34 UTC — restored"},
  };
  for (const auto& c : cases) {
    // LiveText comes from liveText itself, so each case tests that function and restoreNote
    // together.
    const RestoreRun run{.Status = "ok",
                        .Detail = "restored",
                        .When = "2024-05-01 12:34 UTC",
                        .Live = c.live,
                        .LiveText = liveText(c.live)};
    const Note note = restoreNote(run).first;
    EXPECT_EQ(note.Level + " " + note.Icon + " " + note.Text, c.summary) << c.live;
    // Takes the text after the last newline. When there is none, rfind gives npos and npos + 1
    // wraps to 0, so the whole title is compared; the case with an empty live value relies on
    // this.
    EXPECT_EQ(note.Title.substr(note.Title.rfind('\n') + 1), c.last_line) << c.live;
  }
}

TEST(ArchiveNotes, DumpNotes) {
  const DumpCheck a{
      .Path = "/var/backups/a.sql", .SizeBytes = 2 << 20, .Status = "ok", .Detail = "complete"};
  const DumpCheck b{
      .Path = "/var/backups/b.sql", .SizeBytes = 1 << 20, .Status = "ok", .Detail = "complete"};
  const DumpCheck cut{.Path = "/var/backups/db.sql", .Status = "fail", .Detail = "cut off"};
  const DumpCheck empty{.Path = "/var/backups/", .Status = "warn", .Detail = "no dump found"};

  // One bad dump is enough to drop the OK note: a.sql passed, yet only db.sql is named.
  EXPECT_EQ(summaries(dumpNotes({a, cut})),
            std::vector<std::string>{"bad ! DB dump db.sql · cut off"});
  // Problems get one note each, in the order given. A path that ends in a slash has no file name,
  // so it is shown whole.
  EXPECT_EQ(summaries(dumpNotes({cut, empty})),
            (std::vector<std::string>{"bad ! DB dump db.sql · cut off",
                                      "warn ! DB dump /var/backups/ · no dump found"}));
  const std::vector<Note> fine = dumpNotes({a, b});
  // Good dumps are merged into one note with their sizes added: 2 << 20 plus 1 << 20 bytes is 3.0
  // MB. The title still lists each file on its own line.
  EXPECT_EQ(summaries(fine), std::vector<std::string>{"ok ✓ 2 DB dumps OK · 3.0 MB"});
  EXPECT_EQ(fine[0].Title, "a.sql — complete\nb.sql — complete");
  // With no size known, the note ends after "OK" instead of claiming 0 B.
  EXPECT_EQ(summaries(dumpNotes({DumpCheck{.Path = "/x/c.sql", .Status = "ok"}})),
            std::vector<std::string>{"ok ✓ DB dump OK"});
  EXPECT_TRUE(dumpNotes({}).empty());
}

// "OK" only for dumps read to their end in the newest snapshot: a dump found but not read, or
// read in an older snapshot, never reads OK.
TEST(ArchiveNotes, DumpOKOnlyForDumpsReadToTheirEndInTheNewestBackup) {
  const DumpCheck read{.Path = "/db/a.sql", .Snapshot = "newest12", .SizeBytes = 1 << 20,
                       .Status = "ok", .Detail = "sql, 1.0 MB — complete"};
  // This dump and the next have status "ok" but a detail that says "not checked". Status alone
  // must not earn an OK note, so both are expected as "info ?" with their detail.
  const DumpCheck large{.Path = "/db/big.sql", .Snapshot = "newest12", .Status = "ok",
                        .Detail = "present, 90.0 GB — too large to read back every night, not "
                                  "checked"};
  const DumpCheck unknown{.Path = "/db/c.dump", .Snapshot = "newest12", .Status = "ok",
                          .Detail = "pg_dump custom-format archive, 2.0 MB — completeness not "
                                    "checked (archive version 1.16)"};
  // A copy that differs only in its snapshot id, so the different note can come from nothing else.
  DumpCheck older = read;
  older.Snapshot = "older999";
  struct Case {
    std::string name;
    std::vector<DumpCheck> dumps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"read to its end in the newest backup", {read}, {"ok ✓ DB dump OK · 1.0 MB"}},
      {"too large to read (was: DB dump OK)",
       {large},
       {"info ? DB dump big.sql · present, 90.0 GB — too large to read back every night, not "
        "checked"}},
      {"one read, one not: only the read one is OK",
       {read, unknown},
       {"ok ✓ DB dump OK · 1.0 MB",
        "info ? DB dump c.dump · pg_dump custom-format archive, 2.0 MB — completeness not "
        "checked (archive version 1.16)"}},
      {"read in an older snapshot (was: DB dump OK)",
       {older},
       {"info ⏱ DB dump OK · 1.0 MB in an earlier backup (snapshot older999) — the newest is "
        "read at the next check"}},
  };
  for (const Case& c : cases) {
    // The second argument is the id of the newest snapshot, against which each dump's Snapshot is
    // compared. The calls in DumpNotes above leave it out, and their dumps carry no snapshot id.
    EXPECT_EQ(summaries(dumpNotes(c.dumps, "newest12")), c.want) << c.name;
  }
}

TEST(ArchiveNotes, FixedOrder) {
  // Nine fields each give rise to one note. Designated initializers must follow the order in which
  // RepoRow declares its members, and the notes come out in another order: Location and FullSweep
  // are set early but yield the last two notes.
  RepoRow row{.Name = "main",
              .Location = "rest:http://backup/main",
              .FullSweep = "re-reading every byte: 3 of 12 parts",
              .Job = protocol::JobDiag{.Found = true, .Unit = "backup.service"},
              .ShrinkWhy = "the newest backup is empty",
              .Dumps = {DumpCheck{.Path = "/db.sql", .Status = "fail", .Detail = "cut off"}},
              .Restore = RestoreRun{.Status = "fail", .Detail = "hash mismatch"},
              .Health = protocol::RepoHealth{.Required = {{"/etc", true}}},
              .OneKey = true,
              .FrozenWhy = "frozen"};
  // Reasons such as ShrinkWhy are stored in lower case and gain a capital letter in the note.
  EXPECT_EQ(summaries(archiveNotes(row)),
            (std::vector<std::string>{
                "bad ✗ Restore test failed · hash mismatch", "bad ! DB dump db.sql · cut off",
                "warn ! The newest backup is empty", "info ⚙ Backup job found",
                "ok ✓ Required file in the newest backup",
                "warn ! Only one password opens this repository", "warn ! Frozen",
                "info i Plain HTTP connection to the repository",
                "info ⟳ Re-reading every byte: 3 of 12 parts"}));
  // A row with only a name must not produce any default notes.
  EXPECT_TRUE(archiveNotes(RepoRow{.Name = "bare"}).empty());
  // An estimate follows the restore note; "not enough tests yet" adds no note.
  row.RestoreEstimate =
      RestoreTime{.Seconds = 10800, .About = "about 3 h", .Text = "a full restore…"};
  const std::vector<Note> notes = archiveNotes(row);
  // An assertion rather than an expectation, since the next lines read notes[1].
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[1].Icon + " " + notes[1].Text, "⏱ Full restore: about 3 h");
  EXPECT_EQ(notes[1].Title, "A full restore…");
  // Only Text is set, without Seconds or About, so the list must be one note shorter than with the
  // estimate.
  row.RestoreEstimate = RestoreTime{.Text = "no restore-time estimate yet"};
  EXPECT_EQ(archiveNotes(row).size(), notes.size() - 1);
}

}  // namespace
}  // namespace ambervane::view
