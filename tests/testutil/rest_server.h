// A restic REST server for tests: Debian's `rclone serve restic` on a loopback port chosen by
// the OS, with basic authentication.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "testutil/temp_dir.h"

namespace ambervane::testing {

class RestServer {
 public:
  // Serves the repositories below `root` (a repository at root/NAME is reached as NAME).
  // Throws when rclone does not start or names no port within a few seconds.
  RestServer(const std::filesystem::path& root, std::string user, std::string password);
  // Stops rclone and waits for it.
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  unsigned short port() const { return port_; }
  // restic's location of a repository, credentials in its URL:
  // "rest:http://USER:PASSWORD@127.0.0.1:PORT/NAME/".
  std::string Location(std::string_view name) const;

 private:
  TempDir dir_;  // rclone's log, which names the port
  std::string user_, password_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace ambervane::testing
