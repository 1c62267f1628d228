// Temporary directories and whole-file reads and writes for tests of every program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ambervane::testing {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `p`, creating missing directories; throws when it cannot.
void WriteFile(const std::filesystem::path& p, const std::string& content);
// The whole file; throws when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace ambervane::testing
