#include "testutil/rest_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace ambervane::testing {

namespace fs = std::filesystem;

namespace {

// The port rclone reports once it listens: "Serving restic REST API on http://127.0.0.1:PORT/".
unsigned short portInLog(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  static const std::regex kServing("Serving restic REST API on http://127\\.0\\.0\\.1:([0-9]+)/");
  std::smatch m;
  const std::string s = text.str();
  if (!std::regex_search(s, m, kServing)) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

}  // namespace

RestServer::RestServer(const fs::path& root, std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  const std::string log = dir_ / "rclone.log";
  std::vector<std::string> args = {"rclone",      "serve",        "restic",    "--addr",
                                   "127.0.0.1:0", "--user",       user_,       "--pass",
                                   password_,     "--config",     "/dev/null", "--log-file",
                                   log,           root.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, "rclone", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("start rclone: " + std::string(strerror(rc)));
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = portInLog(log);
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("rclone serve restic ended at once");
    }
  }
  if (port_ == 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("rclone serve restic named no port");
  }
}

RestServer::~RestServer() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string RestServer::Location(std::string_view name) const {
  return "rest:http://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(name) + "/";
}

}  // namespace ambervane::testing
