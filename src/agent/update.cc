/*
 * Moves a running agent onto the program its server offers. maybeUpdate weighs the offer against
 * the running file's digest, earlier refusals, packaging and systemd, then hands it to
 * replaceSelf, which downloads to a file beside the program, checks the digest, runs a trial and
 * installs. A true result means the new program is in place and the process has to end so that it
 * can start. Between attempts refused_ and updateAt_ hold back retries, partial_ remembers an
 * unfinished download, and updateNote_ carries the outcome to the server. After a restart
 * loadUpdateState picks up a rollback, and settle confirms a program that has reported.
 */
#include "agent/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "common/crypto.h"
#include "common/process.h"
#include "protocol/duration.h"

namespace ambervane::agent {
namespace {

// Longest program output quoted in an error, which also goes to the dashboard.
constexpr size_t kQuotedOutput = 300;

// Reads errno when called, so it has to run before a close or another system call can overwrite
// the cause.
common::Error errnoError(const std::string& what) {
  return common::Error(what + ": " + std::strerror(errno));
}

// Writes all of `data` to `fd`.
common::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("write"));
    // write may take fewer bytes than it was given; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The last line a program wrote, which says why it stopped.
std::string lastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Text without a newline stays whole, while "a\nb\n", its end already trimmed, gives "b".
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  // An overlong line keeps its last 300 bytes, not its first.
  if (text.size() > kQuotedOutput) text = text.substr(text.size() - kQuotedOutput);
  return std::string(text);
}

// A failed fstat counts as an empty file, so download then asks for the whole program instead of a
// range.
uint64_t fileSize(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// Hashes in pieces of 64 KiB, so memory use doesn't grow with the program. A read error yields no
// digest at all, never that of the part read so far.
common::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open " + path));
  common::Sha256Hasher hasher;
  std::string buf(size_t{1} << 16, '\0');
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which could change errno.
      common::Error err = errnoError("read " + path);
      ::close(fd);
      return std::unexpected(err);
    }
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hasher.HexDigest();
}

// Follows the kernel's link to the running program, so the working directory and argv[0] play no
// part. Failure comes back as an error, not as an exception.
common::Result<std::string> ownProgram() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return common::Fail("resolve /proc/self/exe: " + ec.message());
  return exe.string();
}

// The package whose file list (in dpkg's `info` directory) names `program`; "" when none does.
// Only this system's own agent package is looked at, under each name dpkg gives its list.
std::string owningPackage(const std::string& program, const std::string& info) {
  // A list that doesn't exist opens as a failed stream, so its loop ends at once and the next name
  // is tried.
  for (const char* name : {"ambervane-agent", "ambervane-agent:amd64", "ambervane-agent:arm64"}) {
    std::ifstream list(info + "/" + name + ".list");
    for (std::string line; std::getline(list, line);) {
      // Only a whole line counts as a match. The architecture is cut off the name:
      // "ambervane-agent:amd64" gives "ambervane-agent", and a name without a colon stays as it
      // is.
      if (line == program) return std::string(name).substr(0, std::string(name).find(':'));
    }
  }
  return "";
}

bool runBySystemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

// A path set in the options wins over the one the kernel reports.
common::Result<std::string> Agent::programFile() const {
  return opts_.exe.empty() ? ownProgram() : common::Result<std::string>(opts_.exe);
}

void Agent::loadUpdateState() {
  auto exe = programFile();
  if (!exe) return;
  if (auto r = readRolledBack(*exe)) {
    log_.Warn("self-update: the new agent kept failing to start and was taken out again — "
              "staying with this one until the server offers another",
              {{"sha256", r->sha256}, {"reason", r->reason}});
    // The latest possible time makes the refusal outlast this process: maybeUpdate finds now below
    // it at each check. Only this digest is barred, so an offer with another one still goes
    // through.
    refused_[r->sha256] = Clock::time_point::max();
    updateNote_ = protocol::UpdateNote{.SHA256 = r->sha256,
                                       .Outcome = protocol::kUpdateRolledBack,
                                       .Reason = r->reason,
                                       .At = r->at};
  }
}

// Sends the current updateNote_ at once in a partial report. A failed push is only logged: the
// decision behind the note stands either way, and the note stays set.
void Agent::tellServer(const common::Cancel& cancel) {
  protocol::Report r = baseReport();
  r.Partial = true;
  r.Update = updateNote_;
  if (auto res = push(cancel, r); !res) {
    log_.Warn("self-update: could not tell the server", {{"err", res.error()}});
  }
}

void Agent::settle() {
  if (settled_) return;
  // Set before the work, so the mark is looked for once per process, even if finding the program
  // or removing the mark fails.
  settled_ = true;
  auto exe = programFile();
  // settleUpdate is true only when a pending mark was there, so an ordinary start logs nothing
  // here.
  if (exe && settleUpdate(*exe)) {
    log_.Info("self-update: the new agent reported to its server — it stays",
              {{"previous", *exe + std::string(kPrevSuffix)}});
  }
}

// Returns true only after the program file has been replaced; each other path returns false and
// the agent carries on. The checks that need no download come first, and a failure that may pass
// moves updateAt_ ahead by an hour.
bool Agent::maybeUpdate(const common::Cancel& cancel, Clock::time_point now) {
  if (!offer_ || now < updateAt_) return false;
  if (exe_.empty()) {
    auto exe = programFile();
    if (!exe) {
      log_.Warn("self-update: can't find the agent's own file", {{"err", exe.error()}});
      updateAt_ = now + kUpdateRetry;
      return false;
    }
    exe_ = *exe;
  }
  if (exeSum_.empty()) {
    auto sum = fileSHA256(exe_);
    if (!sum) {
      log_.Warn("self-update: can't read the agent's own file", {{"err", sum.error()}});
      updateAt_ = now + kUpdateRetry;
      return false;
    }
    // Kept with exe_ for later calls, so the program isn't hashed again each time an offer is
    // weighed.
    exeSum_ = *sum;
  }
  const std::string offered = offer_->SHA256;
  if (offered == exeSum_) {
    // The offered program is the one running, so a note about an earlier failure no longer
    // applies.
    updateNote_.reset();
    return false;
  }
  // A refusal binds only until its time. Once that has passed, the entry stays in the map but no
  // longer stops the attempt.
  if (auto it = refused_.find(offered); it != refused_.end() && now < it->second) return false;
  // Replacing a packaged program would leave dpkg's file list and digests wrong, and the next
  // upgrade of the package would put its own program back.
  if (const std::string pkg = owningPackage(exe_, opts_.dpkg_info); !pkg.empty()) {
    // The note doubles as a memory: the log line and the report go out once per offered digest,
    // not at each call.
    if (!updateNote_ || updateNote_->SHA256 != offered) {
      log_.Info("self-update: the server has a different agent, but this one was installed by "
                "the package " + pkg + " — update that package",
                {{"sha256", offered}});
      updateNote_ = protocol::UpdateNote{.SHA256 = offered,
                                         .Outcome = protocol::kUpdatePackaged,
                                         .Reason = "installed by the package " + pkg,
                                         .At = common::Time::Now()};
      tellServer(cancel);
    }
    return false;
  }
  // Without systemd nothing would start the agent again after it exits, so the offer is left alone
  // and this is logged once.
  if (!runBySystemd()) {
    if (!updateSkipLogged_) {
      log_.Info(
          "self-update: the server has a different agent, but this one isn't run by systemd — "
          "update it by hand");
      updateSkipLogged_ = true;
    }
    return false;
  }
  if (auto s = replaceSelf(cancel, offer_->Path, offered); !s) {
    const bool refused = s.error().Is(common::ErrorKind::kUpdateRefused);
    const auto retry = refused ? std::chrono::duration_cast<std::chrono::hours>(kRefusedRetry)
                               : kUpdateRetry;
    log_.Warn("self-update failed — trying again later",
              {{"err", s.error()}, {"retry_in", protocol::Duration(retry).String()}});
    // Two pauses work together. After a refusal at 09:00, updateAt_ holds back all offers until
    // 10:00, while refused_ holds back this digest until 09:00 the next day, so a different
    // program can be tried after an hour. Other failures set only the first.
    updateAt_ = now + kUpdateRetry;
    if (refused) refused_[offered] = now + kRefusedRetry;
    updateNote_ = protocol::UpdateNote{.SHA256 = offered,
                                       .Outcome = refused ? protocol::kUpdateRefused
                                                          : protocol::kUpdateFailed,
                                       .Reason = s.error().message(),
                                       .At = common::Time::Now()};
    tellServer(cancel);
    return false;
  }
  log_.Info("self-update: new agent in place — restarting", {{"sha256", offered}});
  return true;
}

// Runs the steps in a fixed order: download, digest, mode, trial, install. The running program
// isn't touched before installProgram, so a failure in an earlier step leaves the agent as it was.
common::Status Agent::replaceSelf(const common::Cancel& caller, const std::string& path,
                                  const std::string& sha256) {
  // One limit of ten minutes spans the download and the trial; an earlier deadline of the caller
  // still holds.
  const common::Cancel cancel = caller.WithTimeout(kReplaceLimit);
  // Lies in the program's own directory because rename can't cross file systems.
  const std::string part = exe_ + ".new";
  // Removes the file and its record together, so that the next attempt starts afresh instead of
  // continuing a file that failed a check.
  auto fail = [&](common::Error err) -> common::Status {
    ::unlink(part.c_str());
    partial_.reset();
    return std::unexpected(std::move(err));
  };
  if (auto s = download(cancel, path, sha256, part); !s) {
    // A download cut off after some progress stays for the next attempt to continue.
    if (!partial_) ::unlink(part.c_str());
    return s;
  }
  // What is on disk now, synced, is what the checks below read and the rename puts in place.
  auto got = fileSHA256(part);
  if (!got) return fail(got.error().Wrap("download"));
  if (*got != sha256) {
    return fail(common::Error("download: checksum " + *got + ", expected " + sha256));
  }
  // The mode given to open is cut by the umask, and the trial has to execute this file.
  if (::chmod(part.c_str(), 0755) != 0) return fail(errnoError("chmod " + part));
  if (auto s = trial(cancel, part); !s) return fail(s.error());
  if (auto s = installProgram(exe_, part, sha256); !s) return fail(s.error());
  return {};
}

// Fills the part file over as many tries as it takes. On return partial_ is set only if a later
// attempt may continue the file, and replaceSelf goes by that when it decides whether to delete
// it.
common::Status Agent::download(const common::Cancel& cancel, const std::string& path,
                               const std::string& sha256, const std::string& part) {
  // Bytes are continued only for the same digest; for another one O_TRUNC empties the file. The
  // record lives in memory, so a file left by an earlier process is started over too.
  const bool resume = partial_ && partial_->sha256 == sha256;
  // O_APPEND: every write lands at the end, also after a whole answer emptied the file.
  int fd = ::open(part.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0755);
  if (fd < 0) {
    partial_.reset();
    return std::unexpected(errnoError("download: create " + part));
  }
  if (!resume) partial_ = partialDownload{.sha256 = sha256};
  common::Status status;
  // Each try continues where the file ends, for as long as tries make progress.
  for (int tries = 0;; ++tries) {
    // Asked of the file anew on each try, since a whole answer may have emptied it in between. If
    // a try starting at 1000 bytes adds 500, the next asks from 1500.
    const uint64_t have = fileSize(fd);
    if (have > 0) {
      log_.Info("self-update: continuing the download", {{"from", std::to_string(have)}});
    }
    uint64_t got = 0;
    bool resumable = false;
    status = downloadOnce(cancel, path, fd, have, got, resumable);
    if (status && ::fsync(fd) != 0) status = std::unexpected(errnoError("download: fsync"));
    // Finished, or failed in a way that asking for the rest can't mend: either way there is
    // nothing to continue.
    if (status || !resumable) {
      partial_.reset();
      break;
    }
    if (got == 0 || cancel.Stopped()) break;  // kept for the next attempt
    log_.Warn("self-update: download cut off", {{"err", status.error()}});
    // True means the token stopped during the wait; status still holds the error of the cut-off
    // try.
    if (cancel.WaitFor(std::chrono::seconds(1))) break;  // a moment for the link to come back
  }
  // Nothing received is nothing to continue.
  if (partial_ && fileSize(fd) == 0) partial_.reset();
  // A close error counts only if all went well so far, so it never hides an earlier cause.
  if (::close(fd) != 0 && status) status = std::unexpected(errnoError("download: close"));
  return status;
}

// Makes one request and appends its body to `fd`. `got` counts the bytes written in this try.
// `resumable` becomes true only if the transfer itself broke off; a status such as 404 leaves it
// false, and download then gives up the part.
common::Status Agent::downloadOnce(const common::Cancel& cancel, const std::string& path, int fd,
                                   uint64_t have, uint64_t& got, bool& resumable) {
  common::HttpRequest req;
  req.url = cfg_.ServerURL + path;
  req.headers.emplace_back("Authorization", "Bearer " + cfg_.Token);
  if (have > 0) {
    req.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    // A file changed on the server since comes whole (200) instead of as a wrong tail.
    if (!partial_->validator.empty()) req.headers.emplace_back("If-Range", partial_->validator);
  }
  req.idle_timeout = opts_.download_idle;
  // Leaves room for the rest plus one byte: with 200000000 bytes present, 9715201 more. The min
  // keeps the unsigned subtraction from wrapping if the file is already over the limit.
  req.max_body = kMaxAgentFile + 1 - std::min(have, kMaxAgentFile);
  bool local = false;  // the failure is ours (the file, a wrong part), not the link's
  req.on_head = [&](const common::HttpResponse& head) -> common::Status {
    // The part must start exactly where the file ends, or appending it would corrupt the program.
    // The dash matters: with 100 bytes present, "bytes 1000-" must not pass for "bytes 100-".
    if (head.status == 206 &&
        !head.Header("Content-Range").starts_with("bytes " + std::to_string(have) + "-")) {
      local = true;
      return common::Fail("download: the server sent another part (" +
                          head.Header("Content-Range") + ")");
    }
    if (head.status == 200) {
      // The whole file: what the partial file held is dropped.
      if (::ftruncate(fd, 0) != 0) {
        local = true;
        return std::unexpected(errnoError("download: truncate"));
      }
      // Changes this call's copy only, so that the size check below counts just the new body.
      have = 0;
      // Sent back as If-Range when this file is continued, which ties the rest to the same
      // version.
      partial_->validator = head.Header("Last-Modified");
    }
    return {};
  };
  req.body_sink = [&](std::string_view chunk) -> common::Status {
    if (auto s = writeAll(fd, chunk); !s) {
      local = true;
      return common::Wrap("download", s.error());
    }
    got += chunk.size();
    return {};
  };
  auto res = client_->Do(cancel, req);
  if (!res) {
    // A full disk or a wrong part would fail the same way again, so only failures from elsewhere
    // are worth continuing.
    resumable = !local;
    return std::unexpected(res.error());
  }
  if (res->status != 200 && res->status != 206) {
    return common::Fail("download: server returned " + res->status_line);
  }
  if (res->truncated || have + got > kMaxAgentFile) {
    return common::Fail("download: file too large");
  }
  return {};
}

// The answer is parsed and dropped; what counts is that the server gave one with this
// configuration.
common::Status Agent::Trial(const common::Cancel& cancel) {
  protocol::WorkResponse work;
  return getJSON(cancel, "/api/v1/pending", work);
}

// Runs the program twice, each time for at most 90 seconds within the limit of the replacement.
// The version run shows that the file executes on this host at all, before the second run brings
// in the configuration and the server.
common::Status Agent::trial(const common::Cancel& cancel, const std::string& program) {
  // The new program starts as the service would start it, with this host's configuration.
  std::vector<std::string> argv = {program, "-version"};
  auto version = common::RunCollect(argv, {}, cancel.WithTimeout(kTrialLimit));
  // The error kind is what maybeUpdate reads to choose the pause of a day over that of an hour.
  auto refused = [](const std::string& what) {
    return common::Fail("new agent doesn't start: " + what, common::ErrorKind::kUpdateRefused);
  };
  if (!version) return refused(version.error().message());
  if (!version->ok()) {
    // lastLine reads from the end, so error output is quoted if there is any, else standard
    // output. The trial below joins them the other way round, so there standard output comes
    // first.
    return refused(common::ExitError(*version).message() + " " +
                   lastLine(version->out + version->err));
  }
  argv = {program, "-config", opts_.config_path, "-trial"};
  auto run = common::RunCollect(argv, {}, cancel.WithTimeout(kTrialLimit));
  if (!run) return refused(run.error().message());
  if (!run->ok()) {
    return refused(common::ExitError(*run).message() + " " + lastLine(run->err + run->out));
  }
  return {};
}

}  // namespace ambervane::agent
