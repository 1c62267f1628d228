#include "server/store/backup.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace ambervane::store {
namespace {

using namespace std::chrono_literals;

constexpr int kBusyTimeoutMs = 5000;
// sqlite3_backup_step answers BUSY when the source is locked beyond the busy time-out (a
// checkpoint that restarts the log, a recovery); a few more tries ride that out.
constexpr int kBusyRetries = 12;

common::Error sysError(const std::string& what, const std::string& path, int err) {
  return common::Error(what + " " + path + ": " + std::strerror(err));
}

common::Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("sync", path, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sysError("sync", path, err));
  return {};
}

// Refuses a destination that would not end as a separate backup file: the database itself (or
// a link to it) and folders.
common::Status checkTarget(const std::string& from, const std::string& to) {
  struct stat src {};
  if (::stat(from.c_str(), &src) != 0) return std::unexpected(sysError("database", from, errno));
  if (!S_ISREG(src.st_mode)) return common::Fail("database " + from + ": not a regular file");
  struct stat dst {};
  if (::stat(to.c_str(), &dst) == 0) {
    if (S_ISDIR(dst.st_mode)) return common::Fail("backup " + to + ": is a folder; name a file");
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      return common::Fail("backup " + to + ": is the database itself");
    }
  }
  return {};
}

// The online backup into `tmp`, turned into a self-contained rollback-journal file and checked.
common::Status copyInto(const std::string& from, const std::string& tmp) {
  try {
    SQLite::Database src(from, SQLite::OPEN_READONLY, kBusyTimeoutMs);
    SQLite::Database dst(tmp, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
    SQLite::Backup backup(dst, src);
    // All pages in one step: one read transaction, so the copy is one committed state. Steps
    // of a few pages would start over whenever the server commits in between, and under a
    // steady stream of reports might never finish.
    int rc = backup.executeStep(-1);
    for (int tries = 0; rc != SQLITE_DONE && tries < kBusyRetries; ++tries) {
      std::this_thread::sleep_for(250ms);
      rc = backup.executeStep(-1);
    }
    if (rc != SQLITE_DONE) return common::Fail("the database stayed locked");
    // The copied header says WAL; the backup is meant to be one file that can be copied back.
    dst.exec("PRAGMA journal_mode = DELETE");
    const std::string check = dst.execAndGet("PRAGMA quick_check").getString();
    if (check != "ok") return common::Fail("the copy fails its check: " + check);
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
  return {};
}

}  // namespace

common::Result<BackupResult> BackupDatabase(const std::string& from, const std::string& to) {
  const auto started = std::chrono::steady_clock::now();
  if (auto s = checkTarget(from, to); !s) return std::unexpected(s.error());
  std::string tmp = to + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600: the database holds secrets
  if (fd < 0) return std::unexpected(sysError("create", tmp, errno));
  ::close(fd);
  const auto fail = [&](const common::Error& e) {
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  if (auto s = copyInto(from, tmp); !s) return fail(s.error());
  if (auto s = syncPath(tmp, O_RDONLY); !s) return fail(s.error());
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(sysError("rename to", to, errno));
  std::string folder = std::filesystem::path(to).parent_path().string();
  if (folder.empty()) folder = ".";
  // The rename lasts only once the folder is synced; the copy itself is whole either way.
  (void)syncPath(folder, O_RDONLY | O_DIRECTORY);
  BackupResult r;
  std::error_code ec;
  r.bytes = static_cast<int64_t>(std::filesystem::file_size(to, ec));
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  return r;
}

}  // namespace ambervane::store
