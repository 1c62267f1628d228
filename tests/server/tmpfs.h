// A small tmpfs mounted for one test, to give the server a full or read-only disk.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace ambervane::testing {

class Tmpfs {
 public:
  // Mounts a tmpfs of `size` ("2m") at `at` (made if missing); none when this process may not
  // mount (not root, no CAP_SYS_ADMIN), and the test should skip.
  static std::unique_ptr<Tmpfs> Mount(const std::filesystem::path& at, const std::string& size);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::filesystem::path& path() const { return at_; }
  bool RemountReadOnly();
  // Writes a file until the file system has no space left; returns its path.
  std::filesystem::path Fill();

 private:
  explicit Tmpfs(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

}  // namespace ambervane::testing
