/*
 * Runs tables of inputs and expected results through the helpers that turn raw numbers and words
 * into what the panel shows: ages, sizes, archive states, remote locations and severity ranks. The
 * rows sit on both sides of each limit, so a limit moved by one second or byte shows up. The tests
 * share no state and can run in any order.
 */
#include "server/view/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ambervane::view {
namespace {

// A unit is kept until one and a half or two of the next are reached: 90 s turns to minutes, 5400
// s to hours, 172800 s to days. The value is cut, not rounded: 5399 s is 89.98 minutes and reads
// 89m.
TEST(HumanAge, UnitBoundaries) {
  const struct {
    int64_t seconds;
    std::string want;
  } cases[] = {{0, "0s"},       {89, "89s"},      {90, "1m"},     {5399, "89m"},
               {5400, "1h"},    {172799, "47h"},  {172800, "2d"}, {259200 + 3599, "3d"}};
  for (const auto& c : cases) EXPECT_EQ(humanAge(c.seconds), c.want) << c.seconds;
}

// Zero and negative sizes show a dash. KB is rounded to whole numbers, so 1 byte gives 0 KB and
// 1023 bytes give 1 KB. The unit is chosen before rounding, which is why 1048575 bytes read 1024
// KB and not 1.0 MB.
TEST(HumanSize, UnitBoundaries) {
  const struct {
    int64_t bytes;
    std::string want;
  } cases[] = {{-5, "—"},
               {0, "—"},
               {1, "0 KB"},
               {1023, "1 KB"},
               {1048575, "1024 KB"},
               {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"},
               {1073741824, "1.0 GB"},
               {5LL * 1073741824 + 536870912, "5.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.bytes), c.want) << c.bytes;
}

// Words about access in a failure text win over the status, in upper or lower case, so a locked
// repository is noaccess even when the check says fail. Otherwise proven gives restoreable, fail
// gives corrupted, and the rest, an empty status included, gives unverified.
TEST(ArchiveStatus, DetailWordsBeforeStatus) {
  const struct {
    std::string status, detail, want;
  } cases[] = {
      {"proven", "restore test passed", "restoreable"},
      {"fail", "pack 3f2a is damaged", "corrupted"},
      {"warn", "no checks reported yet", "unverified"},
      {"", "", "unverified"},
      {"warn", "open repository: Permission denied", "noaccess"},
      // Problem words count in failure texts only: here they name the file restored.
      {"proven", "restored /srv/permission-denied.log and read it back in full", "restoreable"},
      {"unproven", "not proven yet — restore tests are off", "unverified"},
      {"fail", "repository is LOCKED by another process", "noaccess"},
      {"warn", "storage unreachable", "noaccess"},
      {"fail", "could not read the config file", "noaccess"},
      {"fail", "no access to the bucket", "noaccess"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archiveStatus(c.status, c.detail), c.want) << c.status << " / " << c.detail;
  }
}

// The scheme must open the location, whatever its case: /mnt/sftp:backup is a plain path. A colon
// alone is not enough, as local: shows.
TEST(RemoteRepo, NetworkSchemesOnly) {
  const struct {
    std::string location;
    bool want;
  } cases[] = {{"sftp:backup@nas:/srv/restic", true},
               {"S3:s3.amazonaws.com/bucket", true},
               {"rest:https://host:8000/", true},
               {"b2:bucket:path", true},
               {"azure:container:/", true},
               {"gs:bucket:/", true},
               {"rclone:remote:path", true},
               {"swift:container:/path", true},
               {"/srv/restic/home", false},
               {"", false},
               {"local:/srv/restic", false},
               {"/mnt/sftp:backup", false}};
  for (const auto& c : cases) EXPECT_EQ(remoteRepo(c.location), c.want) << c.location;
}

// The same ranking shows in the host order that the BuildDashboard test expects.
TEST(Sev, IdleRanksAboveFail) {
  EXPECT_GT(sev("idle"), sev("fail"));
  EXPECT_GT(sev("fail"), sev("warn"));
  EXPECT_GT(sev("warn"), sev("unproven"));
  // Not proven yet: never failing, not healthy either.
  EXPECT_GT(sev("unproven"), sev("proven"));
  // Paused, checking and an empty status share rank 0, below every state that says something about
  // the backups.
  EXPECT_GT(sev("proven"), sev("paused"));
  EXPECT_EQ(sev("paused"), 0);
  EXPECT_EQ(sev("checking"), 0);
  EXPECT_EQ(sev(""), 0);
}

}  // namespace
}  // namespace ambervane::view
