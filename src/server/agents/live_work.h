// The work running on hosts as their agents last posted it: progress, the number of backup jobs
// a first check found, and the operator's requests to cancel. The agent API writes it, the
// dashboard reads it and records cancels; entries live until restart. Locks itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "protocol/records.h"

namespace ambervane::agents {

class LiveWork {
 public:
  // Stores `p` with the `since` of the host's current stretch of active posts.
  protocol::Progress SetProgress(const std::string& host, protocol::Progress p);
  protocol::Progress ProgressOf(const std::string& host);

  void SetFound(const std::string& host, int64_t n);
  int64_t Found(const std::string& host);

  // The operator asks to stop the host's running check; its next active progress post hears it.
  void AskCancel(const std::string& host);
  // As AskCancel, and returns the total of the running work's progress (0 when none).
  int64_t AskCancelRunning(const std::string& host);
  void ClearCancel(const std::string& host);
  // Whether a progress post with `active` should be told to stop; an inactive post ends the
  // request.
  bool CancelFor(const std::string& host, bool active);

 private:
  // mu_ guards every map.
  std::mutex mu_;
  std::map<std::string, protocol::Progress> progress_;
  std::map<std::string, bool> cancel_;
  std::map<std::string, int64_t> found_;
};

}  // namespace ambervane::agents
