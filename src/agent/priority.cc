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
constexpr int kIoprioClassShift = 13;
}  // namespace

common::Status lowerPriority() {
  if (setpriority(PRIO_PROCESS, 0, 19) != 0) {
    return common::Fail(std::string("setpriority: ") + std::strerror(errno));
  }
  const int value = (kIoprioClassBestEffort << kIoprioClassShift) | 7;
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) != 0) {
    return common::Fail(std::string("ioprio_set: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace ambervane::agent
