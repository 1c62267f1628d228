// The working object of one planning step; its operations live in step.cc (the frame and the
// run's life), facts.cc (facts intake), plan.cc (task planning) and results.cc (digestion).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/list.h"
#include "protocol/records.h"
#include "server/brain/state.h"
#include "server/brain/step.h"

namespace ambervane::brain {

// The mode of a run that takes up an interrupted one: an operator's check or verify keeps its
// mode, else the newly planned work's, else the interrupted run's.
std::string resumedMode(const std::string& interrupted, const std::string& planned);

// Not for use outside the planner: Step builds one, runs facts() or results(), and returns
// the output. Every reference it returns stays valid for the life of the step (std::map).
class step {
 public:
  explicit step(StepInput in);

  // Step's dispatch: copies the header, then takes in facts or digests results.
  void run();
  StepOutput take() { return std::move(out_); }

  // ---- The frame (step.cc) ----

  // The repository's report record for this step, created (and its name put in the order)
  // on first use.
  protocol::RepoReport& report(const std::string& name);
  // The repository's planner state; a new empty one is added to Repos when missing.
  RepoState& repo(const std::string& name);
  // The repository's snapshot list for this step: a copy of the stored list on first use.
  // Changes made through it are what finish() reports.
  protocol::List<protocol::SnapshotInfo>& snapList(const std::string& name);
  // Puts the reports into the check-in (with their changed snapshot lists) and the host
  // health.
  void finish();
  void newRun(const std::string& mode, std::vector<protocol::Task> tasks, int64_t lastID = 0);
  void hand(std::vector<protocol::Task> tasks);
  void noteWorst(const std::string& repo, const protocol::CheckResult& result);
  void end(bool cancelled);
  // The last stage of the facts intake: starts a run when there is work or a request. A run
  // that takes up an interrupted one continues its task numbering and keeps its worst results
  // and the dump verdicts of the reads it hands out again.
  void startRun(const std::string& mode, std::vector<protocol::Task> tasks,
                const Run* interrupted = nullptr);
  // The tasks of an interrupted run (its last batch never came back) to hand out again.
  std::vector<protocol::Task> outstanding(const Run& run,
                                          const std::vector<protocol::RepoFacts>& repos) const;

  // ---- Facts intake (facts.cc) ----

  void facts(const std::vector<protocol::RepoFacts>& repos);
  void setSnapList(const std::string& name, std::vector<protocol::SnapshotInfo> list);
  std::optional<protocol::Task> requiredTask(const std::string& name, RepoState& s,
                                             const std::vector<protocol::SnapshotFact>& snaps);
  protocol::HostHealth hostHealth() const;
  // The cleaned required-path list and its key (joined by line feeds).
  std::pair<std::vector<std::string>, std::string> required() const;

  // ---- Task planning (plan.cc) ----

  std::pair<std::string, std::vector<protocol::Task>> plan(
      const std::vector<protocol::RepoFacts>& repos);
  bool deepDue(const RepoState& s) const;
  std::vector<protocol::Task> deepTasks(RepoState& s, bool live, const protocol::RepoFacts& f);
  std::vector<protocol::Task> restoreTasks(const std::string& id, const protocol::RepoFacts& f);
  std::vector<std::string> pickDue(const std::string& name,
                                   const std::vector<protocol::SnapshotFact>& snaps, bool live);
  // Whether the snapshot's newest restore test failed (its verdict in the step's list).
  bool failedBefore(const std::string& name, const std::string& id);
  // Restore tests of the snapshots whose failure was not yet tested again; marks them.
  std::vector<protocol::Task> retestTasks(RepoState& s, const protocol::RepoFacts& f);
  std::vector<protocol::Task> contentTasks(RepoState& s, const protocol::RepoFacts& f);

  // ---- Result digestion (results.cc) ----

  void results();
  // The tasks of the batch the results answer that came back without a result, without ids.
  std::vector<protocol::Task> unanswered() const;
  void digest(const protocol::Task& t, const protocol::TaskResult& r,
              std::vector<protocol::Task>& follow);
  template <class Change>
  void stamp(const std::string& repo, const std::string& id, Change change) {
    for (protocol::SnapshotInfo& info : snapList(repo)) {
      if (info.ID == id) {
        change(info);
        return;
      }
    }
  }
  std::vector<protocol::Task> dumpsFound(RepoState& s, const protocol::Task& t,
                                         const protocol::TaskResult& r);
  void dumpRead(RepoState& s, const protocol::Task& t, const protocol::TaskResult& r);

 private:
  StepInput in_;
  StepOutput out_;
  // Step-local: report records by repository, the order they were first made, and the
  // snapshot lists as changed in this step.
  std::map<std::string, protocol::RepoReport> reports_;
  std::vector<std::string> order_;
  std::map<std::string, protocol::List<protocol::SnapshotInfo>> snaps_;
};

}  // namespace ambervane::brain
