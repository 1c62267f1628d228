#include "agent/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/agent.h"
#include "common/crypto.h"
#include "common/process.h"
#include "protocol/duration.h"

namespace ambervane::agent {
namespace {

common::Error errnoError(const std::string& what) {
  return common::Error(what + ": " + std::strerror(errno));
}

// Writes all of `data` to `fd`.
common::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string trimOutput(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

common::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open " + path));
  common::Sha256Hasher hasher;
  std::string buf(size_t{1} << 16, '\0');
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::Error err = errnoError("read " + path);
      ::close(fd);
      return std::unexpected(err);
    }
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hasher.HexDigest();
}

common::Result<std::string> ownProgram() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return common::Fail("resolve /proc/self/exe: " + ec.message());
  return exe.string();
}

bool runBySystemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

bool Agent::maybeUpdate(const common::Cancel& cancel, Clock::time_point now) {
  if (!offer_ || now < updateAt_) return false;
  if (exe_.empty()) {
    auto exe = opts_.exe.empty() ? ownProgram() : common::Result<std::string>(opts_.exe);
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
    exeSum_ = *sum;
  }
  if (offer_->SHA256 == exeSum_) return false;
  if (!runBySystemd()) {
    if (!updateSkipLogged_) {
      log_.Info(
          "self-update: the server has a different agent, but this one isn't run by systemd — "
          "update it by hand");
      updateSkipLogged_ = true;
    }
    return false;
  }
  if (auto s = replaceSelf(cancel, offer_->Path, offer_->SHA256); !s) {
    log_.Warn("self-update failed — trying again later",
              {{"err", s.error()}, {"retry_in", protocol::Duration(kUpdateRetry).String()}});
    updateAt_ = now + kUpdateRetry;
    return false;
  }
  log_.Info("self-update: new agent in place — restarting", {{"sha256", offer_->SHA256}});
  return true;
}

common::Status Agent::replaceSelf(const common::Cancel& caller, const std::string& path,
                                  const std::string& sha256) {
  const common::Cancel cancel = caller.WithTimeout(kReplaceLimit);
  const std::string part = exe_ + ".new";
  // Created before the download so that one clean-up covers every failure below.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(errnoError("download: create " + part));
  auto fail = [&](common::Error err) -> common::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());
    return std::unexpected(std::move(err));
  };

  common::Sha256Hasher hasher;
  common::HttpRequest req;
  req.url = cfg_.ServerURL + path;
  req.headers.emplace_back("Authorization", "Bearer " + cfg_.Token);
  req.max_body = kMaxAgentFile + 1;
  std::optional<common::Error> write_err;
  req.body_sink = [&](std::string_view chunk) -> common::Status {
    hasher.Update(chunk);
    auto s = writeAll(fd, chunk);
    if (!s) write_err = s.error();
    return s;
  };
  auto res = client_->Do(cancel, req);
  if (write_err) return fail(common::Error("download: " + write_err->message()));
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(common::Error("download: server returned " + res->status_line));
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(errnoError("download: close"));
  if (hasher.Size() > kMaxAgentFile) return fail(common::Error("download: file too large"));
  if (std::string got = hasher.HexDigest(); got != sha256) {
    return fail(common::Error("download: checksum " + got + ", expected " + sha256));
  }
  if (::chmod(part.c_str(), 0755) != 0) return fail(errnoError("chmod " + part));

  auto trial = common::RunCollect({part, "-version"}, {}, cancel.WithTimeout(kTrialLimit));
  if (!trial) {
    return fail(common::Error("new agent doesn't start: " + trial.error().message()));
  }
  if (!trial->ok()) {
    return fail(common::Error("new agent doesn't start: " + common::ExitError(*trial).message() +
                              " " + trimOutput(trial->out + trial->err)));
  }
  if (::rename(part.c_str(), exe_.c_str()) != 0) {
    return fail(errnoError("rename " + part + " " + exe_));
  }
  return {};
}

}  // namespace ambervane::agent
