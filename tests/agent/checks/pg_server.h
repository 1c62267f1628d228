// A PostgreSQL 15 server of the test's own, for real pg_dump output: a cluster made by initdb in
// a temporary directory, listening on a Unix socket there and nowhere else.
#pragma once

#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace ambervane::checks::testing {

class PgServer {
 public:
  // Makes the cluster and starts the server; failures are reported to the running test and
  // leave ok() false.
  PgServer();
  // Stops the server at once (its data is thrown away with the directory).
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool ok() const { return ok_; }
  // Runs a client program of the server's version (psql, pg_dump, pg_dumpall) connected to
  // it as its superuser, and returns its standard output; a failure is reported to the
  // running test.
  std::string Client(const std::string& program, std::vector<std::string> args);
  // A path in a directory the client programs may write to.
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  // Runs a server program: initdb and the server refuse to run as root, so under root they
  // run as "nobody".
  bool AsServerUser(std::vector<std::string> argv);

  ambervane::testing::TempDir dir_;
  std::string cluster_;
  std::string socket_dir_;
  bool as_nobody_ = false;
  bool ok_ = false;
};

}  // namespace ambervane::checks::testing
