// The files of a self-update beside the program: the kept previous program, the pending mark
// the start guard counts, and the note the guard leaves after a rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/update.h"

namespace ambervane::agent {
namespace {

namespace fs = std::filesystem;

common::Error errnoError(const std::string& what) {
  return common::Error(what + ": " + std::strerror(errno));
}

common::Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open " + path));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return std::unexpected(errnoError("fsync " + path));
  return {};
}

// A rename is durable once the directory that holds both names is synced.
common::Status syncDir(const std::string& file) {
  std::string dir = fs::path(file).parent_path().string();
  return syncPath(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
}

common::Status writeSynced(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errnoError("create " + path));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::Error err = errnoError("write " + path);
      ::close(fd);
      return std::unexpected(err);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return std::unexpected(errnoError("fsync " + path));
  return {};
}

// <program>.prev becomes the running program: a second name for the same file, so the rename
// that follows leaves it whole; a copy where the file system has no hard links.
common::Status keepPrevious(const std::string& program) {
  const std::string prev = program + std::string(kPrevSuffix);
  const std::string tmp = prev + ".tmp";
  ::unlink(tmp.c_str());
  if (::link(program.c_str(), tmp.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(program, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return common::Fail("keep the previous program: " + ec.message());
    if (auto s = syncPath(tmp, O_RDONLY); !s) return s;
  }
  if (::rename(tmp.c_str(), prev.c_str()) != 0) {
    common::Error err = errnoError("keep the previous program: rename " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace

std::optional<RolledBack> readRolledBack(const std::string& program) {
  const std::string path = program + std::string(kRolledBackSuffix);
  std::ifstream in(path);
  RolledBack r;
  if (!in || !std::getline(in, r.sha256) || r.sha256.empty()) return std::nullopt;
  std::getline(in, r.reason);
  struct stat st{};
  r.at = ::stat(path.c_str(), &st) == 0 ? common::Time::FromUnix(st.st_mtim.tv_sec)
                                         : common::Time::Now();
  return r;
}

common::Status installProgram(const std::string& program, const std::string& fresh,
                              const std::string& sha256) {
  if (auto s = keepPrevious(program); !s) return s;
  // The mark goes first: a new program in place without it could never be taken out again.
  const std::string pending = program + std::string(kPendingSuffix);
  if (auto s = writeSynced(pending, sha256 + "\n"); !s) {
    return common::Wrap("mark the update", s.error());
  }
  if (::rename(fresh.c_str(), program.c_str()) != 0) {
    common::Error err = errnoError("rename " + fresh + " " + program);
    ::unlink(pending.c_str());
    return std::unexpected(err);
  }
  // A note of an earlier rollback is over once another program has taken the place.
  ::unlink((program + std::string(kRolledBackSuffix)).c_str());
  // The new program is in place whatever the sync says; a failure here must not make the
  // agent carry on as if the old one still were.
  (void)syncDir(program);
  return {};
}

bool settleUpdate(const std::string& program) {
  return ::unlink((program + std::string(kPendingSuffix)).c_str()) == 0;
}

}  // namespace ambervane::agent
