// The task runner: one batch of the server's tasks, one task at a time, with progress posts.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/checks/dump.h"
#include "agent/diag/redact.h"
#include "agent/live_compare.h"

namespace ambervane::agent {

namespace {

constexpr char kNoSuchRepo[] = "no such repository on this host";

std::vector<protocol::FileFact> fileFacts(const std::vector<restic::FoundFile>& files) {
  std::vector<protocol::FileFact> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back({f.Path, f.Size});
  return out;
}

// A pipe held in memory between restic's output and the dump inspection, bounded so that a
// dump of any size passes through in constant memory: the writer waits while it is full.
class BoundedPipe {
 public:
  explicit BoundedPipe(size_t capacity) : capacity_(capacity) {}

  // Fails once the reader closed its end.
  common::Status Write(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      cv_.wait(lock, [&] { return readerClosed_ || buf_.size() < capacity_; });
      if (readerClosed_) return common::Fail("io: read/write on closed pipe");
      size_t n = std::min(data.size(), capacity_ - buf_.size());
      buf_.insert(buf_.end(), data.begin(), data.begin() + n);
      data.remove_prefix(n);
      cv_.notify_all();
    }
    return {};
  }
  // The writer's end: `err` reaches the reader after the data instead of a clean end.
  void CloseWrite(std::optional<common::Error> err) {
    std::lock_guard lock(mu_);
    writerClosed_ = true;
    writerErr_ = std::move(err);
    cv_.notify_all();
  }
  common::Result<size_t> Read(std::span<char> out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writerClosed_ || !buf_.empty(); });
    if (buf_.empty()) {
      if (writerErr_) return std::unexpected(*writerErr_);
      return 0;
    }
    size_t n = std::min(out.size(), buf_.size());
    std::copy_n(buf_.begin(), n, out.begin());
    buf_.erase(buf_.begin(), buf_.begin() + n);
    cv_.notify_all();
    return n;
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    readerClosed_ = true;
    buf_.clear();
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Protected by mu_.
  std::deque<char> buf_;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  std::optional<common::Error> writerErr_;
};

// Per-batch progress: the label and finished restores, shared with the progress poster.
struct ProgressState {
  std::mutex mu;
  // Protected by mu.
  std::string label;
  int64_t done = 0;
};

}  // namespace

RestoreOutcome restore(const common::Cancel& cancel, const restic::Client& client,
                       const std::string& snapshot, const std::string& path) {
  const auto readBack = [&](const std::string& file) {
    auto d = client.DumpSHA256(cancel, snapshot, file);
    if (!d) return RestoreOutcome{.path = file, .err = d.error()};
    return RestoreOutcome{.path = file, .bytes = d->Bytes, .sha256 = d->SHA256};
  };
  if (!path.empty()) {
    RestoreOutcome given = readBack(path);
    if (!given.err || !given.err->Is(common::ErrorKind::kSampleNotFound)) return given;
  }
  auto sample = client.PickSampleFile(cancel, snapshot);
  if (!sample) return RestoreOutcome{.err = sample.error()};
  return readBack(*sample);
}

DumpOutcome inspectDump(const common::Cancel& cancel, const restic::Client& client,
                        const std::string& snapshot, const std::string& path) {
  BoundedPipe pipe(checks::kDumpReadBuffer * 4);
  std::optional<common::Error> resticErr;
  std::thread writer([&] {
    auto s = client.Dump(cancel, snapshot, path,
                         [&](std::string_view chunk) { return pipe.Write(chunk); });
    if (!s) resticErr = s.error();
    pipe.CloseWrite(resticErr);
  });
  checks::FuncReader reader([&](std::span<char> buf) { return pipe.Read(buf); });
  protocol::DumpFact fact = checks::InspectDump(reader);
  pipe.CloseRead();
  writer.join();

  DumpOutcome out;
  if (resticErr && resticErr->Is(common::ErrorKind::kSampleNotFound)) {
    out.err = resticErr;
    return out;
  }
  out.fact = fact;
  if (fact.State == checks::kStateDamaged || fact.State == checks::kStateEmpty ||
      fact.State == checks::kStateIncomplete) {
    return out;
  }
  out.err = resticErr;
  return out;
}

protocol::TaskResult Agent::runTask(const common::Cancel& cancel, const protocol::Task& t) {
  protocol::TaskResult r;
  if (t.Kind == "host_scan") {
    r.Caches = scanCaches(cancel);
    r.ResticVersion = resticVersion(cancel);
    return r;
  }
  repoState* repo = findRepo(t.Repo);
  if (repo == nullptr) {
    r.Err = kNoSuchRepo;
    return r;
  }
  const bool content =
      t.Kind == "ls" || t.Kind == "find" || t.Kind == "dump" || t.Kind == "content_size";
  if ((content && !cfg_.contentChecks()) || (t.Kind == "job_log" && !cfg_.jobDiagnostics())) {
    r.Skipped = true;
    return r;
  }
  const restic::Client& cli = repo->cli;
  std::optional<common::Error> err;
  auto take = [&](auto res, auto fill) {
    if (res) {
      fill(*res);
    } else {
      err = res.error();
    }
  };
  if (t.Kind == "snapshot_size") {
    take(cli.SnapshotSize(cancel, t.Snapshot), [&](int64_t b) { r.Bytes = b; });
  } else if (t.Kind == "stats") {
    take(cli.Stats(cancel), [&](const restic::Stats& s) { r.Bytes = s.TotalSize; });
  } else if (t.Kind == "content_size") {
    take(cli.ContentSize(cancel, t.Snapshot), [&](const restic::ContentSize& c) {
      r.Files = c.Files;
      r.Bytes = c.Bytes;
    });
  } else if (t.Kind == "keys") {
    take(cli.KeyCount(cancel), [&](int64_t n) { r.Count = n; });
  } else if (t.Kind == "lock") {
    (void)cli.Unlock(cancel);  // stale locks go first; what remains is reported
    take(cli.OldestLock(cancel), [&](const restic::LockAge& a) {
      r.Locked = a.Locked;
      r.LockAge = std::chrono::duration_cast<std::chrono::seconds>(a.Age).count();
    });
  } else if (t.Kind == "check") {
    if (auto s = cli.Check(cancel, t.ReadData, t.Subset); !s) err = s.error();
  } else if (t.Kind == "restore") {
    const auto start = Clock::now();
    RestoreOutcome o = restore(cancel, cli, t.Snapshot, t.Path);
    // The restore's own time: what a full restore's estimate is built from, without the
    // comparison below.
    r.DurationMs = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    r.Path = o.path;
    r.Bytes = o.bytes;
    err = o.err;
    if (!err) {
      r.Live = compareLive(cancel, cli, t.Snapshot, o.path, {.SHA256 = o.sha256, .Bytes = o.bytes},
                           opts_.live_compare_limit);
    }
  } else if (t.Kind == "ls") {
    take(cli.ListDir(cancel, t.Snapshot, t.Paths),
         [&](const std::vector<restic::FoundFile>& f) { r.Found = fileFacts(f); });
  } else if (t.Kind == "find") {
    take(cli.FindFiles(cancel, t.Snapshot, t.Paths),
         [&](const std::vector<restic::FoundFile>& f) { r.Found = fileFacts(f); });
  } else if (t.Kind == "exists") {
    take(cli.Exists(cancel, t.Snapshot, t.Paths),
         [&](const std::map<std::string, bool>& m) { r.Exists = m; });
  } else if (t.Kind == "dump") {
    DumpOutcome d = inspectDump(cancel, cli, t.Snapshot, t.Path);
    r.Dump = d.fact;
    err = d.err;
  } else if (t.Kind == "job_log") {
    diag_.LastRun(cancel, repo->job, r);
  } else {
    r.Skipped = true;
  }
  if (err) {
    if (err->Is(common::ErrorKind::kSampleNotFound)) {
      r.NotFound = true;
    } else {
      // restic may quote the repository's location; a password in it stays on the host.
      r.Err = diag::redactURLs(err->message());
    }
  }
  return r;
}

BatchResult Agent::runTasks(const common::Cancel& cancel,
                            const protocol::ReportResponse& response) {
  common::Cancel batch = response.TimeoutSec >= 1
                             ? cancel.WithTimeout(std::chrono::seconds(response.TimeoutSec))
                             : cancel.Child();
  auto stopKeepAlive = keepAlive(batch);
  common::Cancel stop = batch.Child();

  const std::string& mode = response.Progress;
  int64_t restores = 0;
  for (const auto& t : response.Tasks) restores += t.Kind == "restore" ? 1 : 0;
  ProgressState state;
  auto post = [&] {
    protocol::Progress p;
    p.Active = true;
    {
      std::lock_guard lock(state.mu);
      if (mode == "verify") {
        p.Total = restores;
        p.Done = state.done;
      } else if (mode == "live" || mode == "scheduled") {
        p.Label = state.label;
        p.Scheduled = mode == "scheduled";
      }
    }
    if (postProgress(stop, p)) stop.RequestStop();
  };
  std::jthread poster;
  if (!mode.empty()) {
    post();
    poster = std::jthread([&] {
      while (!stop.WaitFor(opts_.progress_period)) post();
    });
  }

  BatchResult out;
  std::set<std::string> locked;
  const std::vector<protocol::Task>& tasks = response.Tasks;
  // A repository whose check or read failed in this cycle shows damage, and restic retries
  // every read of a damaged pack for the better part of a minute. Its tasks wait while tasks
  // of other repositories follow, and the batch ends before them once other repositories'
  // tasks have run: those results go out at once, and the server hands the waiting tasks out
  // again in the next batch. The batch's first task always runs first: the server counts the
  // batch from it. A verify batch keeps its order: the server does not hand out again what a
  // verify batch did not reach.
  auto healthyLater = [&](size_t i) {
    return std::any_of(tasks.begin() + static_cast<std::ptrdiff_t>(i) + 1, tasks.end(),
                       [&](const protocol::Task& later) { return !damaged_.contains(later.Repo); });
  };
  bool healthyRan = false;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const protocol::Task& t = tasks[i];
    if (stop.Stopped()) break;
    if (i > 0 && mode != "verify" && !t.Repo.empty() && damaged_.contains(t.Repo)) {
      if (healthyLater(i)) continue;
      if (healthyRan) break;
    }
    if (!t.Repo.empty() && locked.contains(t.Repo)) {
      out.results.push_back({.ID = t.ID, .Repo = t.Repo, .Kind = t.Kind, .Skipped = true});
      continue;
    }
    if (mode != "verify" && !t.Label.empty()) {
      {
        std::lock_guard lock(state.mu);
        state.label = t.Label;
      }
      post();
    }
    const auto start = Clock::now();
    protocol::TaskResult r = runTask(stop, t);
    if (stop.Stopped()) break;
    r.ID = t.ID;
    r.Repo = t.Repo;
    r.Kind = t.Kind;
    // A restore test measures its own time.
    if (r.DurationMs == 0) {
      r.DurationMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    if (r.Locked) locked.insert(t.Repo);
    if (!damaged_.contains(t.Repo)) healthyRan = true;
    if ((t.Kind == "check" || t.Kind == "restore" || t.Kind == "dump") && !r.Err.empty()) {
      damaged_.insert(t.Repo);
    }
    out.results.push_back(std::move(r));
    if (t.Kind == "restore" && mode == "verify") {
      {
        std::lock_guard lock(state.mu);
        ++state.done;
      }
      post();
    }
  }
  // Only the server's cancel stops `stop` without stopping `batch`.
  out.cancelled = stop.Stopped() && !batch.Stopped();
  stop.RequestStop();
  if (poster.joinable()) poster.join();
  stopKeepAlive();
  return out;
}

}  // namespace ambervane::agent
