/*
 * Turns an agent's update report into one dashboard sentence: the parts shared by every outcome
 * are built first, then the outcome picks the words around them.
 */
#include "server/view/update_note.h"

#include "server/brain/words.h"
#include "server/view/time_text.h"

namespace ambervane::view {

std::string updateNoteText(const protocol::UpdateNote& note) {
  // substr(0, 12) takes a shorter or empty hash as it is, without throwing.
  const std::string program =
      "the agent the server offers (sha256 " + note.SHA256.substr(0, 12) + ")";
  const std::string reason = brain::shortErr(note.Reason);
  const std::string when = " (" + shortTime(note.At) + ")";
  if (note.Outcome == protocol::kUpdateRolledBack) {
    return "Rolled back " + program + ": " + reason +
           " — the previous agent runs and will not take that program again; place a fixed "
           "agent file beside the server" + when;
  }
  if (note.Outcome == protocol::kUpdatePackaged) {
    return "Not taking " + program + ": " + reason +
           " — the agent updates with its package; install the server's release of it with "
           "apt" + when;
  }
  if (note.Outcome == protocol::kUpdateRefused) {
    return "Refused " + program + ": " + reason +
           " — the current agent keeps running and tries that program again in a day" + when;
  }
  // Every outcome not matched above ends here, so a new protocol value reads as a failed update
  // until it gets its own branch.
  return "Could not update to " + program + ": " + reason +
         " — the current agent keeps running and tries again within the hour" + when;
}

}  // namespace ambervane::view
