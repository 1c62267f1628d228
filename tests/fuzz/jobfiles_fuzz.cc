// The backup-job finder's readers of unit files, crontab lines, scripts and systemctl's
// answers. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/diag/diag.h"
#include "agent/diag/discover.h"
#include "agent/diag/systemd.h"
#include "agent/diag/text.h"
#include "tests/fuzz/fuzz_input.h"

namespace diag = ambervane::diag;

namespace {

// Scripts are read from files: the input is written to one that lives as long as the run.
const std::string& ScriptPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/ambervane-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    return std::string(dir) + "/backup.sh";
  }();
  return path;
}

void Script(std::string_view text) {
  std::ofstream(ScriptPath(), std::ios::trunc | std::ios::binary) << text;
  diag::DumpPaths(ScriptPath());
  diag::withSourced(ScriptPath());
  diag::Job job{.Kind = diag::kKindCron, .Unit = ScriptPath(), .Script = ScriptPath()};
  diag::Diagnoser{}.RunsForget(job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  switch (ambervane::fuzz::TakeSelector(text, 6)) {
    case 0:
      diag::execStartPath(text);
      break;
    case 1:
      for (const std::string& line : diag::splitLines(text)) {
        diag::parseCronLine(line, true);
        diag::parseCronLine(line, false);
      }
      break;
    case 2:
      diag::redactCommand(text);
      diag::stripComment(text);
      diag::unquote(text);
      break;
    case 3:
      diag::parseShowOutput(text);
      break;
    case 4:
      Script(text);
      break;
    default:
      diag::parseSystemdTime(text);
      diag::repoName(text);
      diag::normRepo(text);
      break;
  }
  return 0;
}
