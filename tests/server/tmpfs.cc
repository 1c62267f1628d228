/*
 * Mounting, remounting and unmounting go through the system's mount and umount commands, while
 * Fill writes to the mounted directory directly.
 */
#include "server/tmpfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/process.h"

namespace ambervane::testing {
namespace {

// True only if the command could be run and exited with 0; it gets 10 seconds.
bool Run(const std::vector<std::string>& argv) {
  auto r = common::RunCollect(argv, {}, common::Cancel().WithTimeout(std::chrono::seconds(10)));
  return r && r->exit_code == 0;
}

}  // namespace

std::unique_ptr<Tmpfs> Tmpfs::Mount(const std::filesystem::path& at, const std::string& size) {
  std::filesystem::create_directories(at);
  if (!Run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", at.string()})) return nullptr;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Tmpfs>(new Tmpfs(at));
}

// -l detaches the mount even while files on it are still open.
Tmpfs::~Tmpfs() { (void)Run({"umount", "-l", at_.string()}); }

bool Tmpfs::RemountReadOnly() { return Run({"mount", "-o", "remount,ro", at_.string()}); }

std::filesystem::path Tmpfs::Fill() {
  std::filesystem::path filler = at_ / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return filler;
  const std::string block(4096, 'x');
  // On a full file system write returns -1, which ends the loop. A short write still counts as
  // progress.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  return filler;
}

}  // namespace ambervane::testing
