#include "agent/live_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "agent/priority.h"
#include "common/crypto.h"
#include "protocol/records.h"

namespace ambervane::agent {

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

// Size and modification time of what lies at the path now, without following a link.
struct LiveFacts {
  bool regular = false;
  int64_t size = 0;
  common::Time mtime;
};

// None when nothing lies at the path; an error when it cannot be examined.
common::Result<std::optional<LiveFacts>> examine(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<LiveFacts>{};
    return common::Fail(std::string("stat live file: ") + std::strerror(errno));
  }
  return LiveFacts{
      .regular = S_ISREG(st.st_mode),
      .size = static_cast<int64_t>(st.st_size),
      .mtime = common::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec))};
}

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

common::Result<restic::FileDigest> hashLiveFile(const common::Cancel& cancel,
                                                const std::string& path) {
  // O_NOFOLLOW: a link put in the file's place is not followed to some other file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::Fail(std::string("open live file: ") + std::strerror(errno));
  FdCloser closer{fd};
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  IdleIoScope idle;
  common::Sha256Hasher hasher;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    if (cancel.Stopped()) return common::Fail("read live file: cancelled");
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(std::string("read live file: ") + std::strerror(errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  const auto bytes = static_cast<int64_t>(hasher.Size());
  return restic::FileDigest{.SHA256 = hasher.HexDigest(), .Bytes = bytes};
}

std::string compareLive(const common::Cancel& cancel, const restic::Client& client,
                        std::string_view snapshot, const std::string& path,
                        const restic::FileDigest& restored, int64_t limit) {
  auto before = examine(path);
  if (!before) return std::string(protocol::kLiveUnreadable);
  if (!*before) return std::string(protocol::kLiveMissing);
  const LiveFacts live = **before;
  if (!live.regular || live.size != restored.Bytes) return std::string(protocol::kLiveChanged);
  if (live.size > limit) return std::string(protocol::kLiveTooLarge);

  auto record = client.FileRecordOf(cancel, snapshot.empty() ? "latest" : snapshot, path);
  if (!record || !*record) return "";
  if ((*record)->Size != live.size || (*record)->MTime != live.mtime) {
    return std::string(protocol::kLiveChanged);
  }

  auto digest = hashLiveFile(cancel, path);
  if (!digest) return cancel.Stopped() ? "" : std::string(protocol::kLiveUnreadable);
  // A write while the file was read makes the bytes read no proof of anything.
  auto after = examine(path);
  if (!after || !*after || (*after)->size != live.size || (*after)->mtime != live.mtime ||
      digest->Bytes != live.size) {
    return std::string(protocol::kLiveChanged);
  }
  return std::string(digest->SHA256 == restored.SHA256 ? protocol::kLiveIdentical
                                                       : protocol::kLiveDiffers);
}

}  // namespace ambervane::agent
