#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace ambervane::common {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the child's end is noticed by looking every so often.
constexpr std::chrono::milliseconds kExitPollSlice{100};
// A larger standard output pipe lets a fast writer (restic dumping a file) run ahead
// instead of stopping every 64 KiB; the kernel allocates its pages only as they fill.
constexpr int kStdoutPipeSize = 1 << 20;

std::string ErrnoText(int err) { return std::strerror(err); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Waits for a child nobody else will wait for, so it does not stay a zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Error ExitError(const ProcessResult& result) {
  if (result.signal != 0) {
    if (result.signal == SIGKILL) return Error("signal: killed");
    const char* name = ::sigdescr_np(result.signal);
    return Error(fmt::format("signal: {}", name ? name : std::to_string(result.signal)));
  }
  if (result.exit_code < 0) return Error("process did not exit");
  return Error(fmt::format("exit status {}", result.exit_code));
}

std::vector<std::string> MergeEnv(std::span<const std::string> base,
                                  std::span<const std::string> extra) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;  // name -> position in `out`
  auto add = [&](const std::string& entry) {
    if (entry.find('=') == std::string::npos) return;
    std::string name(EnvName(entry));
    auto [it, inserted] = index.try_emplace(name, out.size());
    if (inserted) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

struct Process::Impl {
  ProcessSpec spec;
  Cancel cancel;
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int pid_fd = -1;
  int wake_fd = -1;  // eventfd the stop callback signals so a poll wakes up

  // Guarded by mu: the stop callback runs on whichever thread stopped the Cancel.
  // The child is reaped only at the very end, so until then its PID (and with it the process
  // group ID) cannot be reused and killing the group cannot hit a stranger.
  std::mutex mu;
  bool reaped = false;
  bool exited = false;       // seen ended (not yet reaped)
  bool interrupted = false;  // killed by us before it ended on its own
  int exit_code = -1;
  int signal = 0;

  // Used only by the thread that drives the Process.
  bool killed = false;
  std::optional<Clock::time_point> grace_end;
  std::string err;
  bool err_truncated = false;
  std::array<char, 64 * 1024> scratch{};

  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  ~Impl() {
    on_stop.reset();
    CloseFd(out_fd);
    CloseFd(err_fd);
    CloseFd(pid_fd);
    CloseFd(wake_fd);
  }

  // Records the end of the child without reaping it. Caller holds mu.
  void PeekExitLocked() {
    if (exited || reaped) return;
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
      return;
    }
    exited = true;
    if (info.si_code == CLD_EXITED) {
      exit_code = info.si_status;
    } else {
      signal = info.si_status;
    }
  }

  void PeekExit() {
    std::lock_guard lock(mu);
    PeekExitLocked();
  }

  void KillGroupLocked() {
    if (reaped) return;
    PeekExitLocked();
    if (!exited) interrupted = true;
    ::kill(-pid, SIGKILL);
  }

  // Called from the stop callback: kill at once, then wake the driving thread.
  void OnStop() {
    {
      std::lock_guard lock(mu);
      KillGroupLocked();
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void Kill() {
    {
      std::lock_guard lock(mu);
      KillGroupLocked();
    }
    if (!killed) {
      killed = true;
      StartGrace();
    }
  }

  void StartGrace() {
    if (!grace_end) grace_end = Clock::now() + spec.wait_delay;
  }

  bool Exited() {
    std::lock_guard lock(mu);
    return exited;
  }

  void AppendErr(std::string_view data) {
    err.append(data);
    // Trimming only when twice over keeps the cost linear.
    if (err.size() > 2 * spec.err_limit) TrimErr();
  }
  void TrimErr() {
    if (err.size() <= spec.err_limit) return;
    err.erase(0, err.size() - spec.err_limit);
    err_truncated = true;
  }

  // Reads what is there from one stream; closes it at its end. Returns bytes read.
  Result<size_t> ReadSome(int& fd, char* buf, size_t cap) {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        CloseFd(fd);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      int e = errno;
      CloseFd(fd);
      return Fail("read child output: " + ErrnoText(e));
    }
  }

  enum class Until { kStdoutReady, kEnd };

  // Drives the child until standard output has data (kStdoutReady, which also returns at its
  // end) or until both streams are closed and the child has ended (kEnd, which discards
  // standard output). Standard error is collected all along. Cancellation kills the group;
  // wait_delay after that, or after the child ended with streams still open, the streams are
  // closed and the group is killed.
  Status Pump(Until until) {
    for (;;) {
      if (!killed && cancel.Stopped()) Kill();
      if (until == Until::kStdoutReady) {
        if (killed) return Fail(cancel.Reason());
        if (out_fd < 0) return {};
      }
      bool exited_now = Exited();
      if (exited_now && (out_fd >= 0 || err_fd >= 0)) StartGrace();
      if (until == Until::kEnd && out_fd < 0 && err_fd < 0 && exited_now) return {};

      Clock::time_point now = Clock::now();
      if (grace_end && now >= *grace_end) {
        // Something outside our reach holds the streams (or the child will not die).
        CloseFd(out_fd);
        CloseFd(err_fd);
        std::lock_guard lock(mu);
        KillGroupLocked();
        return {};
      }

      std::array<pollfd, 4> fds{};
      size_t nfds = 0;
      auto add = [&](int fd) -> pollfd* {
        if (fd < 0) return nullptr;
        fds[nfds] = pollfd{fd, POLLIN, 0};
        return &fds[nfds++];
      };
      pollfd* out_p = add(out_fd);
      pollfd* err_p = add(err_fd);
      pollfd* pid_p = exited_now ? nullptr : add(pid_fd);
      pollfd* wake_p = killed ? nullptr : add(wake_fd);

      std::optional<Clock::time_point> wake_at = grace_end;
      if (!killed) {
        if (auto d = cancel.Deadline(); d && (!wake_at || *d < *wake_at)) wake_at = d;
      }
      if (!exited_now && pid_fd < 0) {
        auto slice = now + kExitPollSlice;
        if (!wake_at || slice < *wake_at) wake_at = slice;
      }
      int timeout_ms = -1;
      if (wake_at) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      }

      int r = ::poll(fds.data(), nfds, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail("poll child output: " + ErrnoText(errno));
      }
      if (pid_p && pid_p->revents) PeekExit();
      if (pid_fd < 0 && !exited_now) PeekExit();
      if (wake_p && wake_p->revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
      }
      if (err_p && err_p->revents) {
        auto n = ReadSome(err_fd, scratch.data(), scratch.size());
        if (!n) return Fail(n.error());
        AppendErr(std::string_view(scratch.data(), *n));
      }
      if (out_p && out_p->revents) {
        if (until == Until::kStdoutReady) return {};
        auto n = ReadSome(out_fd, scratch.data(), scratch.size());
        if (!n) return Fail(n.error());
      }
    }
  }

  // Reaps the child if it ended; otherwise leaves it to a background waiter.
  void Reap() {
    std::lock_guard lock(mu);
    if (reaped) return;
    PeekExitLocked();
    reaped = true;
    if (exited) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      ReapInBackground(pid);
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  impl_->on_stop.reset();
  bool done;
  {
    std::lock_guard lock(impl_->mu);
    done = impl_->reaped;
    if (!done) impl_->KillGroupLocked();
  }
  if (done) return;
  CloseFd(impl_->out_fd);
  CloseFd(impl_->err_fd);
  // A killed child ends at once unless stuck in the kernel; don't block on that.
  if (impl_->pid_fd >= 0) {
    pollfd p{impl_->pid_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(impl_->spec.wait_delay.count()));
  }
  impl_->Reap();
}

Result<std::unique_ptr<Process>> Process::Start(ProcessSpec spec, const Cancel& cancel) {
  if (spec.argv.empty()) return Fail("start process: empty command");
  const std::string& program = spec.argv.front();
  if (cancel.Stopped()) return Fail(cancel.Reason().Wrap("start " + program));

  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  impl->cancel = cancel;
  const std::vector<std::string>& argv = impl->spec.argv;

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec everywhere so a child started by another thread never inherits our
  // pipes (it would keep them open and we would wait for nothing).
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail("start " + program + ": pipe: " + ErrnoText(e));
  }
  // Best effort: the system's pipe limits may refuse it.
  ::fcntl(out_pipe[0], F_SETPIPE_SZ, kStdoutPipeSize);
  impl->out_fd = out_pipe[0];
  impl->err_fd = err_pipe[0];
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ::fcntl(impl->out_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(impl->err_fd, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own (pgid = pid), no blocked signals, and default dispositions: an
  // agent that ignores SIGPIPE must not hand that on.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> own_env;
  for (char** e = environ; e && *e; ++e) own_env.emplace_back(*e);
  std::vector<std::string> env = MergeEnv(own_env, impl->spec.extra_env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) return Fail("start " + program + ": " + ErrnoText(rc));

  impl->pid = pid;
  impl->pid_fd = OpenPidFd(pid);
  Impl* raw = impl.get();
  // Runs at once if the Cancel stopped in the meantime.
  impl->on_stop.emplace(cancel.token(), std::function<void()>([raw] { raw->OnStop(); }));
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Result<size_t> Process::Read(std::span<char> buf) {
  Impl& p = *impl_;
  while (p.out_fd >= 0) {
    // A fast writer usually has data waiting: read first and poll only when there is none.
    // Standard error is still served: a child blocked on it stops filling standard output.
    if (!p.killed && !p.cancel.Stopped()) {
      auto n = p.ReadSome(p.out_fd, buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n > 0) return *n;
      if (p.out_fd < 0) break;
    }
    if (auto s = p.Pump(Impl::Until::kStdoutReady); !s) return Fail(s.error());
    if (p.out_fd < 0) break;
    auto n = p.ReadSome(p.out_fd, buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n > 0) return *n;
  }
  return 0;
}

Result<ProcessResult> Process::Wait() {
  Impl& p = *impl_;
  Status pumped = p.Pump(Impl::Until::kEnd);
  if (!pumped) p.Kill();
  p.Reap();
  p.TrimErr();
  if (!pumped) return Fail(pumped.error());

  ProcessResult result;
  {
    std::lock_guard lock(p.mu);
    if (p.interrupted) return Fail(p.cancel.Reason());
    result.exit_code = p.exited ? p.exit_code : -1;
    result.signal = p.signal;
    if (result.signal != 0) result.exit_code = -1;
  }
  result.err = p.err;
  result.err_truncated = p.err_truncated;
  return result;
}

const std::string& Process::Stderr() const { return impl_->err; }

pid_t Process::pid() const { return impl_->pid; }

Result<ProcessResult> RunStream(const ProcessSpec& spec, const Cancel& cancel,
                                const ChunkSink& on_stdout) {
  // A token of our own so a failing sink can stop the child without stopping the caller's.
  Cancel own = cancel.Child();
  auto proc = Process::Start(spec, own);
  if (!proc) return Fail(proc.error());
  std::vector<char> buf(64 * 1024);
  std::optional<Error> failed;
  for (;;) {
    auto n = (*proc)->Read(buf);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto s = on_stdout(std::string_view(buf.data(), *n)); !s) {
      failed = s.error();
      own.RequestStop();
      break;
    }
  }
  auto result = (*proc)->Wait();
  if (failed) {
    // The caller's cancellation is the better explanation than the kill it caused.
    if (cancel.Stopped()) return Fail(cancel.Reason());
    return Fail(*failed);
  }
  return result;
}

Result<ProcessResult> RunCollect(const ProcessSpec& spec, const Cancel& cancel, size_t out_limit) {
  std::string out;
  bool truncated = false;
  auto result = RunStream(spec, cancel, [&](std::string_view chunk) -> Status {
    size_t room = out_limit - std::min(out_limit, out.size());
    if (chunk.size() > room) truncated = true;
    out.append(chunk.substr(0, room));
    return {};
  });
  if (!result) return result;
  result->out = std::move(out);
  result->out_truncated = truncated;
  return result;
}

Result<ProcessResult> RunCollect(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env, const Cancel& cancel,
                                 size_t out_limit) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.extra_env = extra_env;
  return RunCollect(spec, cancel, out_limit);
}

LineReader::LineReader(Process& process, size_t buffer_size, size_t max_line)
    : process_(process), buf_(std::max<size_t>(buffer_size, 1)), max_line_(max_line) {}

Result<bool> LineReader::Next(std::string& line) {
  line.clear();
  for (;;) {
    const char* begin = buf_.data() + start_;
    size_t avail = end_ - start_;
    const void* nl = std::memchr(begin, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : avail;
    if (line.size() + take > max_line_) {
      return Fail(fmt::format("read line: line longer than {} bytes", max_line_));
    }
    line.append(begin, take);
    if (nl) {
      start_ += take + 1;
      return true;
    }
    start_ = end_ = 0;
    if (eof_) return !line.empty();
    auto n = process_.Read(buf_);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      eof_ = true;
      return !line.empty();
    }
    end_ = *n;
  }
}

}  // namespace ambervane::common
