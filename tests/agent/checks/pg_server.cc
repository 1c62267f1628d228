#include "agent/checks/pg_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/cancel.h"
#include "common/process.h"

namespace ambervane::checks::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's postgresql-15 keeps its programs off the search path.
const std::string kBin = "/usr/lib/postgresql/15/bin/";

}  // namespace

PgServer::PgServer() {
  if (!fs::exists(kBin + "initdb")) {
    ADD_FAILURE() << kBin << "initdb is missing: scripts/install-deps installs postgresql";
    return;
  }
  const fs::path root = dir_.path() / "pg";
  cluster_ = (root / "data").string();
  socket_dir_ = root.string();
  fs::create_directories(root);
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      ADD_FAILURE() << "no user nobody to run the server as";
      return;
    }
    // nobody gets its own directory inside ours, and a way through ours to reach it.
    if (chmod(dir_.path().c_str(), 0711) != 0 ||
        chown(root.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      ADD_FAILURE() << "cannot hand " << root << " to nobody";
      return;
    }
    as_nobody_ = true;
  }
  if (!AsServerUser({kBin + "initdb", "-D", cluster_, "-U", "postgres", "-A", "trust", "--no-sync",
                     "-E", "UTF8", "--locale=C"})) {
    return;
  }
  // The socket in our directory, no TCP port, and no fsync: the data is thrown away. (initdb
  // made the file: rewriting it keeps its owner.)
  ambervane::testing::WriteFile(
      cluster_ + "/postgresql.auto.conf",
      "listen_addresses = ''\nunix_socket_directories = '" + socket_dir_ + "'\nfsync = off\n");
  ok_ = AsServerUser(
      {kBin + "pg_ctl", "-D", cluster_, "-w", "-l", socket_dir_ + "/server.log", "start"});
}

PgServer::~PgServer() {
  if (ok_) AsServerUser({kBin + "pg_ctl", "-D", cluster_, "-m", "immediate", "-w", "stop"});
}

bool PgServer::AsServerUser(std::vector<std::string> argv) {
  if (as_nobody_) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
  auto r = common::RunCollect(argv, {}, common::Cancel().WithTimeout(120s));
  if (r && r->ok()) return true;
  ADD_FAILURE() << argv[as_nobody_ ? 4 : 0] << ": " << (r ? r->err + r->out : r.error().message());
  return false;
}

std::string PgServer::Client(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> argv = {kBin + program, "-h", socket_dir_, "-U", "postgres"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = common::RunCollect(argv, {}, common::Cancel().WithTimeout(120s));
  if (!r || !r->ok()) {
    ADD_FAILURE() << program << ": " << (r ? r->err : r.error().message());
    return "";
  }
  return r->out;
}

}  // namespace ambervane::checks::testing
