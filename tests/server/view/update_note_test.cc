/*
 * Checks the sentence shown for an agent update that did not go through, for the outcomes refused,
 * rolled_back, packaged and failed. Each case puts an outcome and a reason into a note with the
 * same hash and time, and the whole text from updateNoteText must match.
 */
#include "server/view/update_note.h"

#include <gtest/gtest.h>

namespace ambervane::view {
namespace {

TEST(UpdateNote, SaysWhatBecameOfTheUpdateAndWhatComesNext) {
  const common::Time at = common::Time::FromUnix(1714529700);  // 2024-05-01 02:15 UTC
  // Only the first 12 of these hex digits reach the text.
  const std::string sum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Case {
    std::string outcome;
    std::string reason;
    std::string want;
  };
  // The outcome picks both the opening words and the advice after the dash; the reason stands
  // between them, up to 200 characters of it.
  const Case cases[] = {
      {"refused", "new agent doesn't start: exit status 1 trial failed: bad pin",
       "Refused the agent the server offers (sha256 9f86d081884c): new agent doesn't start: exit "
       "status 1 trial failed: bad pin — the current agent keeps running and tries that program "
       "again in a day (May 1, 02:15)"},
      {"rolled_back", "the new agent stopped 3 times",
       "Rolled back the agent the server offers (sha256 9f86d081884c): the new agent stopped 3 "
       "times — the previous agent runs and will not take that program again; place a fixed "
       "agent file beside the server (May 1, 02:15)"},
      {"packaged", "installed by the package ambervane-agent",
       "Not taking the agent the server offers (sha256 9f86d081884c): installed by the package "
       "ambervane-agent — the agent updates with its package; install the server's release of "
       "it with apt (May 1, 02:15)"},
      {"failed", "no data for 30s",
       "Could not update to the agent the server offers (sha256 9f86d081884c): no data for 30s — "
       "the current agent keeps running and tries again within the hour (May 1, 02:15)"},
      // Long reasons are cut as every quoted error is.
      {"failed", std::string(300, 'x'),
       "Could not update to the agent the server offers (sha256 9f86d081884c): " +
           std::string(200, 'x') +
           "… — the current agent keeps running and tries again within the hour (May 1, 02:15)"},
  };
  for (const Case& c : cases) {
    protocol::UpdateNote note{.SHA256 = sum, .Outcome = c.outcome, .Reason = c.reason, .At = at};
    // Both failed cases print the same label, so the compared texts tell which one broke.
    EXPECT_EQ(updateNoteText(note), c.want) << c.outcome;
  }
}

}  // namespace
}  // namespace ambervane::view
