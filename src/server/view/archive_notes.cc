/*
 * Builds the notes shown under an archive. archiveNotes() calls one builder per subject and
 * appends what each returns, so the order of its steps is the order on the page. Builders for a
 * single note return it with a flag saying whether it applies, the others return a list that may
 * be empty. The dump notes also need the newest snapshot's id, to tell a verdict on the newest
 * backup from one carried over from an earlier backup.
 */
#include "server/view/archive_notes.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "server/brain/words.h"
#include "server/view/content.h"
#include "server/view/format.h"
#include "server/view/health.h"
#include "server/view/job.h"
#include "server/view/time_text.h"
#include "server/view/watch_notes.h"

namespace ambervane::view {
namespace {

// `When` as the restore-test reader writes it ("2024-05-01 12:34 UTC") in the short form
// ("May 1, 12:34"); unchanged when it does not read so.
std::string shortWhen(const std::string& when) {
  // sscanf does not count %n, so five conversions mean success, and `used` stays 0 if matching
  // stopped before it. For "2024-05-01 12:34 UTC" it is 17, the index of "UTC", and the character
  // before it is the blank. Text that ends right after the minutes has no zone and is returned
  // unchanged.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, used = 0;
  if (std::sscanf(when.c_str(), "%4d-%2d-%2d %2d:%2d %n", &year, &month, &day, &hour, &minute,
                  &used) != 5 ||
      used == 0 || used >= static_cast<int>(when.size()) || when[used - 1] != ' ' || month < 1 ||
      month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) {
    return when;
  }
  return shortTime(common::Time::FromCivil(year, month, day, hour, minute, 0));
}

}  // namespace

std::pair<Note, bool> restoreNote(const std::optional<RestoreRun>& run) {
  // The empty note is only a placeholder, and the false flag tells the caller to drop it.
  if (!run) return {Note{}, false};
  // The full account goes into the title, with optional parts added only when present. The visible
  // text below stays short.
  std::string description = "Restore test · " + run->When + " — " + run->Detail;
  if (!run->Snapshot.empty()) description += " · snapshot " + run->Snapshot;
  if (!run->Seconds.empty()) description += " · " + run->Seconds;
  if (run->Count > 1) description += fmt::format(" · {} snapshots tested", run->Count);
  if (!run->LiveText.empty()) description += "\n" + upperFirst(run->LiveText);

  Note note{.Title = std::move(description)};
  // Must come before the plain OK case, which would otherwise match first and hide the difference
  // behind a green note.
  if (run->Status == protocol::kStatusOk && run->Live == protocol::kLiveDiffers) {
    // The backup restored; the host's own copy is what is in doubt.
    note.Level = "warn";
    note.Icon = "!";
    note.Text = "Restore test OK, but the live file differs · " + shortWhen(run->When);
  } else if (run->Status == protocol::kStatusOk) {
    note.Level = "ok";
    note.Icon = "✓";
    note.Text = "Restore test OK · " + shortWhen(run->When);
    if (run->Live == protocol::kLiveIdentical) note.Text += " · " + run->LiveText;
  } else if (run->Status == protocol::kStatusFail) {
    note.Level = "bad";
    note.Icon = "✗";
    note.Text = "Restore test failed · " + run->Detail;
  } else {
    // Any status other than ok or fail lands here: the test gave no verdict, so it is a warning
    // and not a failure.
    note.Level = "warn";
    note.Icon = "!";
    note.Text = "Restore test not completed · " + run->Detail;
  }
  return {std::move(note), true};
}

// The list may be in any order. On equal times the first listed wins, because only a strictly
// later one replaces it. The result is a view into `snapshots` and must not outlive that list.
std::string_view newestSnapshotID(const std::vector<protocol::SnapshotInfo>& snapshots) {
  const protocol::SnapshotInfo* newest = nullptr;
  for (const protocol::SnapshotInfo& s : snapshots) {
    if (newest == nullptr || s.Time > newest->Time) newest = &s;
  }
  return newest != nullptr ? std::string_view(newest->ID) : std::string_view();
}

std::vector<Note> dumpNotes(const std::vector<protocol::DumpCheck>& dumps,
                            std::string_view newest) {
  if (dumps.empty()) return {};
  std::vector<Note> bad;
  std::vector<Note> unread;
  std::string lines;
  int64_t total = 0;
  size_t read = 0;
  const protocol::DumpCheck* earlier = nullptr;  // a dump read in an older snapshot
  for (const protocol::DumpCheck& d : dumps) {
    // Each dump goes one of three ways: read to its end, reported ok but not read through, or not
    // ok. Only the first kind adds to the count and the total size.
    if (brain::dumpReadToItsEnd(d)) {
      if (!lines.empty()) lines += "\n";
      lines += dumpName(d.Path) + " — " + d.Detail;
      total += d.SizeBytes;
      ++read;
      // With several such dumps the last one is kept, and its snapshot id stands for all of them
      // in the note.
      if (brain::dumpOfEarlierBackup(d, newest)) earlier = &d;
    } else if (d.Status == protocol::kStatusOk) {
      unread.push_back(
          Note{.Level = "info", .Icon = "?", .Text = "DB dump " + dumpName(d.Path) + " · " + d.Detail});
    } else {
      bad.push_back(Note{.Level = d.Status == protocol::kStatusFail ? "bad" : "warn",
                         .Icon = "!",
                         .Text = "DB dump " + dumpName(d.Path) + " · " + d.Detail});
    }
  }
  // One dump that is not ok suppresses the OK and unread notes, so the problem is not shown beside
  // a reassuring line.
  if (!bad.empty()) return bad;
  // Not empty here: there was at least one dump, and none was bad or read through.
  if (read == 0) return unread;
  // Two dumps read through give "2 DB dumps OK" plus their combined size, which is left out when
  // the total is 0. The title lists each dump on its own line.
  std::string text = read == 1 ? "DB dump OK" : fmt::format("{} DB dumps OK", read);
  if (total > 0) text += " · " + humanSize(total);
  Note ok{.Level = "ok", .Icon = "✓", .Text = std::move(text), .Title = std::move(lines)};
  if (earlier != nullptr) {
    // The dump search reads the newest snapshot at the check after it appeared; until then the
    // verdict is the previous backup's, and says so.
    ok.Level = "info";
    ok.Icon = "⏱";
    ok.Text += " in an earlier backup (snapshot " + earlier->Snapshot.substr(0, 8) +
               ") — the newest is read at the next check";
  }
  // The summary of the dumps that were read goes ahead of the unread ones.
  unread.insert(unread.begin(), std::move(ok));
  return unread;
}

std::vector<Note> archiveNotes(const RepoRow& row) {
  std::vector<Note> notes;
  if (auto [note, present] = restoreNote(row.Restore); present) notes.push_back(std::move(note));
  // An estimate of zero seconds says nothing useful, so it gets no note.
  if (row.RestoreEstimate && row.RestoreEstimate->Seconds > 0) {
    notes.push_back(Note{.Level = "info",
                         .Icon = "⏱",
                         .Text = "Full restore: " + row.RestoreEstimate->About,
                         .Title = upperFirst(row.RestoreEstimate->Text)});
  }
  // The id is a view into row.snapshots, which outlives the loop. The notes are moved out of the
  // temporary list.
  for (Note& n : dumpNotes(row.Dumps, newestSnapshotID(row.snapshots))) notes.push_back(std::move(n));
  if (!row.ShrinkWhy.empty()) {
    notes.push_back(Note{.Level = "warn", .Icon = "!", .Text = upperFirst(row.ShrinkWhy)});
  }
  if (auto [note, present] = jobNote(row.Job); present) notes.push_back(std::move(note));
  for (Note& n : healthNotes(row)) notes.push_back(std::move(n));
  for (Note& n : watchNotes(row)) notes.push_back(std::move(n));
  if (!row.FullSweep.empty()) {
    notes.push_back(Note{.Level = "info",
                         .Icon = "⟳",
                         .Text = upperFirst(row.FullSweep),
                         .Title = "A full byte-level check is spread over several nights; the "
                                  "archive is marked fully restorable once a whole round "
                                  "completes."});
  }
  return notes;
}

}  // namespace ambervane::view
