#include "agent/diag/fixture_host.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testutil/paths.h"

namespace ambervane::diag::testing {
namespace {

namespace fs = std::filesystem;

std::string makeTempDir() {
  std::string templ = (fs::temp_directory_path() / "ambervane-diag-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

FixtureHost::FixtureHost() : root_(makeTempDir()) {
  fs::path src = fs::path(ambervane::testing::SourceDir()) / "tests/fixtures/diag/host";
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    fs::path rel = fs::relative(entry.path(), src);
    fs::path dst = fs::path(root_) / rel;
    if (entry.is_directory()) {
      fs::create_directories(dst);
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    for (size_t at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@", at)) {
      text.replace(at, 6, root_);
      at += root_.size();
    }
    writeFile(dst.string(), text);
    fs::permissions(dst, fs::status(entry.path()).permissions());
  }
}

FixtureHost::~FixtureHost() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void FixtureHost::Write(const std::string& rel, const std::string& content) const {
  writeFile(path(rel), content);
}

Diagnoser FixtureHost::Finder(CommandRunner run) const {
  return Diagnoser{
      .Run = std::move(run),
      .UnitDirs = {path("etc/systemd/system"), path("usr/local/lib/systemd/system")},
      .CronFiles = {{path("etc/crontab"), true},
                    {path("etc/cron.d/*"), true},
                    {path("var/spool/cron/crontabs/*"), false},
                    {path("var/spool/cron/*"), false}},
      .EnvFiles = {path("etc/restic/*.env"), path("etc/restic/*.conf"), path("etc/default/restic*"),
                   path("root/.restic*.env")},
  };
}

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  writeFile(p, content);
  return p;
}

void FakeRunner::Answer(const std::string& command_line, std::string output, bool ok) {
  CommandResult r;
  r.output = std::move(output);
  if (!ok) r.status = common::Fail("exit status 1");
  answers_[command_line] = std::move(r);
}

CommandRunner FakeRunner::runner() {
  return [this](const common::Cancel&, const std::string& program,
                const std::vector<std::string>& args) {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    calls_.push_back(line);
    auto it = answers_.find(line);
    if (it != answers_.end()) return it->second;
    CommandResult fail;
    fail.status = common::Fail(program + ": not found");
    return fail;
  };
}

}  // namespace ambervane::diag::testing
