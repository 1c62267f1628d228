// Child processes: started from an argument vector (never a shell), each in a process group of
// its own that is killed as a whole when the run's Cancel stops or its deadline passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"

namespace ambervane::common {

// How long we keep waiting for a child's output streams after cancelling it, or after it
// exited while something it started (a password command, an ssh connection) still holds them.
inline constexpr std::chrono::milliseconds kProcessWaitDelay{10'000};
// Standard output kept by RunCollect unless the caller says otherwise.
inline constexpr size_t kDefaultOutputLimit = size_t{64} << 20;
// Standard error kept; beyond it only the last bytes stay (error texts quote the end).
inline constexpr size_t kDefaultErrLimit = size_t{1} << 20;

struct ProcessSpec {
  // argv[0] is looked up in the search path of this process.
  std::vector<std::string> argv;
  // "NAME=value" entries added after this process's own environment; where a name occurs
  // twice the later entry wins.
  std::vector<std::string> extra_env;
  size_t err_limit = kDefaultErrLimit;
  std::chrono::milliseconds wait_delay = kProcessWaitDelay;
};

struct ProcessResult {
  int exit_code = -1;  // the exit status; -1 when a signal ended it or it could not be reaped
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // standard output (RunCollect only)
  std::string err;     // standard error, at most err_limit bytes (the last ones)
  bool out_truncated = false;  // standard output went past the limit; the rest was dropped
  bool err_truncated = false;  // standard error went past its limit; its start was dropped
  bool ok() const { return exit_code == 0; }
};

// The failure a non-zero end stands for: "exit status 3", "signal: killed".
Error ExitError(const ProcessResult& result);

// `base` followed by `extra`; of entries with the same name only the last one stays (at the
// place of the first). Entries without "=" are dropped.
std::vector<std::string> MergeEnv(std::span<const std::string> base,
                                  std::span<const std::string> extra);

// A running child whose standard output the caller reads as a stream; standard error is
// collected meanwhile. Standard input is /dev/null. One thread uses a Process at a time; the
// Cancel may be stopped from any thread and kills the group at once.
class Process {
 public:
  // Fails when the program cannot be started or `cancel` has already stopped.
  static Result<std::unique_ptr<Process>> Start(ProcessSpec spec, const Cancel& cancel);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group if the child still runs, and reaps it.
  ~Process();

  // Reads up to buf.size() bytes of standard output; 0 at its end. After cancellation
  // (or the deadline) it fails with the Cancel's reason (kCancelled or kDeadline).
  Result<size_t> Read(std::span<char> buf);

  // Discards the unread standard output, collects standard error and reaps the child. Waits
  // at most wait_delay once cancelled or once the child exited with its streams still open;
  // then the group is killed and the streams closed. A child ended by cancellation gives the
  // Cancel's reason; Stderr() still holds what it wrote.
  Result<ProcessResult> Wait();

  const std::string& Stderr() const;
  // The child's process ID, which is also its process group ID.
  pid_t pid() const;

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a program to its end and collects both streams. A non-zero exit is not an error here
// (see ProcessResult::exit_code and ExitError); failing to start, cancellation, deadline and
// read errors are. Standard output past `out_limit` is drained and dropped (out_truncated).
Result<ProcessResult> RunCollect(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env, const Cancel& cancel,
                                 size_t out_limit = kDefaultOutputLimit);
Result<ProcessResult> RunCollect(const ProcessSpec& spec, const Cancel& cancel,
                                 size_t out_limit = kDefaultOutputLimit);

// Runs a program handing each piece of standard output to `on_stdout` as it arrives. An error
// from the callback kills the group and is returned. The result's `out` stays empty.
using ChunkSink = std::function<Status(std::string_view chunk)>;
Result<ProcessResult> RunStream(const ProcessSpec& spec, const Cancel& cancel,
                                const ChunkSink& on_stdout);

// Splits a Process's standard output into lines (without the "\n"; a last line without one
// counts too). Lines longer than max_line fail the read.
class LineReader {
 public:
  LineReader(Process& process, size_t buffer_size, size_t max_line);
  // False at the end of the stream.
  Result<bool> Next(std::string& line);

 private:
  Process& process_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  const size_t max_line_;
};

}  // namespace ambervane::common
