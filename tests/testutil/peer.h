// Stand-in peers of the notification channels (tests/testutil/peers.py): an aiosmtpd server and
// an HTTP receiver, each a real process on 127.0.0.1 that records what it received as files.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"
#include "testutil/temp_dir.h"

namespace ambervane::testing {

class Peer {
 public:
  // `args` follow "peers.py": {"smtp", "--tls", "implicit", ...} or {"http", "--status", "500"};
  // the record directory is put in by the peer itself. Fails the running test when the peer
  // does not come up.
  explicit Peer(std::vector<std::string> args);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The recorded files "PREFIX-N.json" (prefix "msg", "auth" or "req"), N = 1, 2, … in order.
  std::vector<std::string> Records(const std::string& prefix) const;
  // The messages as the SMTP server received them, in the order of Records("msg").
  std::vector<std::string> Messages() const;
  // The most connections the SMTP server had open at once so far.
  int Peak() const;

 private:
  std::map<int, std::filesystem::path> paths(const std::string& prefix) const;

  TempDir dir_;
  std::unique_ptr<common::Process> process_;
  unsigned short port_ = 0;
};

// A test CA and a certificate it signed for localhost and 127.0.0.1, made with the openssl
// program; the files are ca.pem, leaf.pem and leaf.key in `dir`.
void MakeTestCA(const std::string& dir);

}  // namespace ambervane::testing
