// A copy of tests/fixtures/diag/host in a temporary directory, and a job finder that looks at it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/diag/diag.h"

namespace ambervane::diag::testing {

// The fixture files name each other as "@ROOT@/path"; the copy replaces @ROOT@ with its own
// directory. Removed on destruction.
class FixtureHost {
 public:
  FixtureHost();
  ~FixtureHost();
  FixtureHost(const FixtureHost&) = delete;
  FixtureHost& operator=(const FixtureHost&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const;

  // A Diagnoser with the host's directory lists below root() and the given runner.
  Diagnoser Finder(CommandRunner run) const;

 private:
  std::string root_;
};

// A temporary directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Answers commands from a table keyed by the command line joined with single spaces, and
// records every call. Commands not in the table fail without output.
class FakeRunner {
 public:
  void Answer(const std::string& command_line, std::string output, bool ok = true);
  CommandRunner runner();
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::map<std::string, CommandResult> answers_;
  std::vector<std::string> calls_;
};

}  // namespace ambervane::diag::testing
