/*
 * Makes the agent give way to other work: lowerPriority changes its caller for good, while
 * IdleIoScope makes a further I/O change that its destructor undoes, so a scope must end on the
 * thread that began it.
 */
#include "agent/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ambervane::agent {

namespace {
// From linux/ioprio.h, which older C libraries do not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
}  // namespace

common::Status lowerPriority() {
  if (setpriority(PRIO_PROCESS, 0, 19) != 0) {
    return common::Fail(std::string("setpriority: ") + std::strerror(errno));
  }
  // The class sits above 13 bits of level: 2 << 13 | 7 is 16391.
  const int value = (kIoprioClassBestEffort << kIoprioClassShift) | 7;
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) != 0) {
    return common::Fail(std::string("ioprio_set: ") + std::strerror(errno));
  }
  return {};
}

// For IOPRIO_WHO_PROCESS, 0 names the calling thread: the class is per thread.
IdleIoScope::IdleIoScope() {
  const long current = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  if (current < 0) return;
  // The old value is kept only after the switch succeeded; otherwise the destructor has nothing to
  // undo.
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) == 0) {
    previous_ = static_cast<int>(current);
  }
}

IdleIoScope::~IdleIoScope() {
  if (previous_ >= 0) (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, previous_);
}

}  // namespace ambervane::agent
