#include "testutil/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testutil/paths.h"

namespace ambervane::testing {

namespace fs = std::filesystem;

Peer::Peer(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", SourceDir() + "/tests/testutil/peers.py",
                                args.at(0), dir_.path().string()};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  // Python starts slowly on a busy machine; the limit is only for a peer that never comes up.
  auto p = common::Process::Start({.argv = argv}, common::Cancel());
  if (!p) {
    ADD_FAILURE() << "start peer: " << p.error().message();
    return;
  }
  process_ = std::move(*p);
  common::LineReader lines(*process_, 256, 256);
  std::string line;
  auto got = lines.Next(line);
  if (!got || !*got || !line.starts_with("ready ")) {
    ADD_FAILURE() << "peer did not come up: " << process_->Stderr();
    return;
  }
  port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
}

Peer::~Peer() = default;  // the Process kills the peer's group

std::map<int, fs::path> Peer::paths(const std::string& prefix) const {
  // Numbers run over every kind of record, so the files of one prefix have gaps between them.
  std::map<int, fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix + "-") && name.ends_with(".json")) {
      found[std::stoi(name.substr(prefix.size() + 1))] = entry.path();
    }
  }
  return found;
}

std::vector<std::string> Peer::Records(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& [n, p] : paths(prefix)) out.push_back(ReadFile(p));
  return out;
}

std::vector<std::string> Peer::Messages() const {
  std::vector<std::string> out;
  for (const auto& [n, p] : paths("msg")) {
    out.push_back(ReadFile(dir_.path() / ("msg-" + std::to_string(n) + ".eml")));
  }
  return out;
}

int Peer::Peak() const {
  const fs::path peak = dir_.path() / "peak";
  return fs::exists(peak) ? std::stoi(ReadFile(peak)) : 0;
}

void MakeTestCA(const std::string& dir) {
  const std::string ca_key = dir + "/ca.key", ca = dir + "/ca.pem", key = dir + "/leaf.key",
                    csr = dir + "/leaf.csr", leaf = dir + "/leaf.pem", ext = dir + "/leaf.ext";
  WriteFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Ambervane Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", csr, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
       "-out", leaf, "-days", "2", "-extfile", ext},
  };
  for (const auto& argv : steps) {
    auto r = common::RunCollect(argv, {}, common::Cancel());
    ASSERT_TRUE(r && r->ok()) << argv[1] << ": " << (r ? r->err : r.error().message());
  }
}

}  // namespace ambervane::testing
