// ambervane-server: parses the command line, loads server.yaml over the defaults, then either
// answers one installer question and exits, or serves until SIGINT or SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/malloc_arenas.h"
#include "common/signal_stop.h"
#include "common/version.h"
#include "server/agents/local_agent.h"
#include "server/config.h"
#include "server/http/tls.h"
#include "server/server.h"
#include "server/store/backup.h"
#include "server/store/store.h"
#include "server/web/host_name.h"

namespace {

using ambervane::common::Logger;
using ambervane::store::Store;
namespace server = ambervane::server;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

ambervane::common::FlagSet DefineFlags() {
  ambervane::common::FlagSet flags("ambervane-server");
  flags.String("config", "configs/server.yaml", "path to server config");
  flags.String("addr", "", "listen address override (e.g. :47000)");
  flags.String("enroll", "", "enroll a host by name, print a new agent token, and exit");
  flags.String("local-agent", "",
               "enroll this machine under the given host name, print its agent.yaml (server on "
               "127.0.0.1), and exit — used by the installer");
  flags.Switch("cert-info",
               "print the HTTPS certificate's SHA-256 (made if missing) and exit — used by the "
               "installer");
  flags.Switch("version", "print the version and exit");
  flags.Switch("check-config",
               "check the config file (unknown keys included) and the database schema it names, "
               "print what is wrong, and exit non-zero if anything is");
  flags.String("backup", "",
               "write a consistent copy of the database to this file (while the server runs), "
               "and exit");
  return flags;
}

// The configuration file's text; none when no file is at `path`. A path that names a folder or
// a file that cannot be read is an error, never an empty configuration.
ambervane::common::Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  const auto fail = [&](int err) {
    return ambervane::common::Fail("read config " + path + ": " + std::strerror(err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return fail(errno);
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // EISDIR for a folder
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The configuration file over the defaults; a missing file is not an error. Keys it does not
// know are logged, each with the known key it most likely stands for.
std::optional<server::Config> LoadConfig(const std::string& path, Logger& log) {
  auto text = ReadConfigFile(path);
  if (!text) {
    log.Error("load config", {{"err", text.error()}});
    return std::nullopt;
  }
  if (!*text) {
    log.Warn("config not found, using defaults", {{"path", path}});
    return server::Config{};
  }
  std::vector<std::string> unknown;
  auto cfg = server::ParseConfig(**text, {}, &unknown);
  if (!cfg) {
    log.Error("parse config", {{"err", cfg.error()}});
    return std::nullopt;
  }
  for (const std::string& problem : unknown) {
    log.Warn("config key ignored", {{"path", path}, {"problem", problem}});
  }
  return *cfg;
}

// -check-config: every problem of the file, and a database it names that this release must not
// open, on standard error as "PATH: problem"; "PATH: ok" on standard output when there is none.
// Run before a restart (the package does on upgrade), it keeps a working server running.
int CheckConfig(const std::string& path) {
  std::vector<std::string> problems;
  auto text = ReadConfigFile(path);
  std::optional<server::Config> cfg;
  if (!text) {
    problems.push_back(text.error().message());
  } else if (!*text) {
    problems.push_back("no such file");
  } else if (auto parsed = server::ParseConfig(**text, {}, &problems); !parsed) {
    problems.push_back(parsed.error().message());
  } else {
    cfg = std::move(*parsed);
  }
  if (cfg) {
    if (auto a = server::SplitListenAddress(cfg->Addr); !a) {
      problems.push_back("addr: " + a.error().message());
    }
    std::error_code ec;
    if (std::filesystem::exists(cfg->DBPath, ec)) {
      if (auto s = ambervane::store::CheckSchemaVersion(cfg->DBPath); !s) {
        problems.push_back("database " + cfg->DBPath + ": " + s.error().message());
      }
    }
  }
  for (const std::string& p : problems) std::cerr << path << ": " << p << "\n";
  if (!problems.empty()) return kExitFailure;
  std::cout << path << ": ok\n";
  return 0;
}

// -backup FILE: a copy of the database the configuration names, taken beside a running server.
int Backup(const server::Config& cfg, const std::string& to, Logger& log) {
  auto r = ambervane::store::BackupDatabase(cfg.DBPath, to);
  if (!r) {
    log.Error("backup", {{"err", r.error()}});
    return kExitFailure;
  }
  log.Info("backup written", {{"path", to},
                              {"bytes", static_cast<long long>(r->bytes)},
                              {"took", std::chrono::nanoseconds(r->took)}});
  return 0;
}

// Makes the database's folder (owner only, as the file holds secrets) when it is missing, and
// refuses a database the server could read but never write: the file or its folder (where
// SQLite keeps the -wal and -shm files) read-only, or on a read-only file system.
ambervane::common::Status PrepareDatabasePath(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  namespace fs = std::filesystem;
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (fs::exists(folder, ec)) {
      return ambervane::common::Fail("create database folder " + folder.string() + ": " +
                                     std::strerror(ENOTDIR));
    }
    fs::create_directories(folder, ec);
    if (ec)
      return ambervane::common::Fail("create database folder " + folder.string() + ": " +
                                     ec.message());
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  for (const std::string& p : {folder.string(), path}) {
    if (::access(p.c_str(), W_OK) == 0 || errno == ENOENT) continue;
    const int err = errno;
    const bool read_only = err == EROFS || err == EACCES || err == EPERM;
    return ambervane::common::Fail((read_only ? "database is read-only: " : "database path ") + p +
                                   ": " + std::strerror(err));
  }
  return {};
}

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or length 0 for a byte
// that does not start a valid sequence (overlong forms and surrogates included).
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// Code points shown as escapes rather than as themselves: controls, spaces other than the
// ASCII one, invisible format characters, private-use areas and non-characters.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x100) return true;
  static constexpr std::pair<char32_t, char32_t> kHidden[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}};
  for (const auto& [lo, hi] : kHidden) {
    if (r >= lo && r <= hi) return false;
  }
  return (r & 0xFFFE) != 0xFFFE;  // U+xFFFE and U+xFFFF of every plane
}

// The letter of a C-style escape (\n for a line feed), or 0 when the character has none.
char escapeLetter(char32_t r) {
  switch (r) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// `s` in double quotes with special characters escaped (the %q form): \" and \\, the
// C-style letters, \xNN for other control characters and for bytes that are not UTF-8,
// \uNNNN or \UNNNNNNNN for other code points that do not print. A host name with a line
// feed or an escape sequence in it cannot fake further output lines or colour the terminal.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto escape = [&out](char kind, uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      escape('x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, len));
    } else if (char letter = escapeLetter(r); letter != 0) {
      out += '\\';
      out += letter;
    } else if (r < 0x20 || r == 0x7F) {
      escape('x', r, 2);
    } else if (r < 0x10000) {
      escape('u', r, 4);
    } else {
      escape('U', r, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

// A new host's name must be one the dashboard's routes can reach; a host enrolled already keeps
// its name (it may get a further token).
bool NameAllowed(Store& store, const std::string& name, Logger& log) {
  auto exists = store.HostExists(name);
  if (!exists) {
    log.Error("host exists", {{"err", exists.error()}});
    return false;
  }
  if (*exists) return true;
  if (auto problem = ambervane::web::reachableNameProblem(name)) {
    log.Error("enroll host", {{"host", name}, {"err", *problem}});
    return false;
  }
  return true;
}

// -enroll NAME: adds a host (or a further token for an existing one) and prints its token.
int Enroll(Store& store, const std::string& name, Logger& log) {
  if (!NameAllowed(store, name, log)) return kExitFailure;
  auto token = store.EnrollHost(name);
  if (!token) {
    log.Error("enroll host", {{"host", name}, {"err", token.error()}});
    return kExitFailure;
  }
  std::cout << "host " << quote(name) << " enrolled\nagent token: " << *token
            << "\n(put this in the agent's agent.yaml; it is shown only once)\n"
            << std::flush;
  if (auto s = store.Close(); !s) log.Error("close store", {{"err", s.error()}});
  return 0;
}

// -local-agent NAME: enrols this machine and prints the agent.yaml that reaches this server.
int LocalAgent(Store& store, const std::string& name, const server::Config& cfg, Logger& log) {
  if (!NameAllowed(store, name, log)) return kExitFailure;
  auto text = ambervane::agents::LocalAgentConfig(store, name, cfg);
  if (!text) {
    log.Error("local agent", {{"err", text.error()}});
    return kExitFailure;
  }
  std::cout << *text << std::flush;
  if (auto s = store.Close(); !s) log.Error("close store", {{"err", s.error()}});
  return 0;
}

int Serve(Store& store, server::Config cfg, Logger& log) {
  auto srv = server::Server::New(store, log, std::move(cfg));
  if (!srv) {
    log.Error("init server", {{"err", srv.error()}});
    return kExitFailure;
  }
  {
    ambervane::common::SignalStop stop;
    if (auto s = (*srv)->Start(stop.token()); !s) {
      log.Error("server exited", {{"err", s.error()}});
      return kExitFailure;
    }
    log.Info("shutdown complete");
  }
  srv->reset();
  if (auto s = store.Close(); !s) log.Error("close store", {{"err", s.error()}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ambervane::common::LimitMallocArenas();
  auto flags = DefineFlags();
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    std::cerr << s.error().message() << "\n" << flags.Usage();
    return kExitUsage;
  }
  if (flags.HelpRequested()) {
    std::cerr << flags.Usage();
    return 0;
  }
  if (flags.IsSet("version")) {
    std::cout << ambervane::common::kVersion << "\n";
    return 0;
  }
  if (flags.IsSet("check-config")) return CheckConfig(flags.Get("config"));
  Logger& log = ambervane::common::StderrLogger();
  if (!flags.IsSet("cert-info") && flags.Get("local-agent").empty() &&
      flags.Get("backup").empty()) {
    log.Info("ambervane-server starting", {{"version", ambervane::common::kVersion}});
  }
  auto cfg = LoadConfig(flags.Get("config"), log);
  if (!cfg) return kExitFailure;
  if (!flags.Get("addr").empty()) cfg->Addr = flags.Get("addr");

  if (flags.IsSet("cert-info")) {
    auto info = ambervane::http::CertInfo(cfg->PlainHTTP, cfg->TLSCert, cfg->TLSKey, cfg->DBPath);
    if (!info) {
      log.Error("certificate", {{"err", info.error()}});
      return kExitFailure;
    }
    std::cout << *info << "\n";
    return 0;
  }

  // Before the store is opened: a backup must not migrate or otherwise touch the live file.
  if (const std::string& to = flags.Get("backup"); !to.empty()) return Backup(*cfg, to, log);

  if (auto s = PrepareDatabasePath(cfg->DBPath); !s) {
    log.Error("open store", {{"err", s.error()}});
    return kExitFailure;
  }
  auto store = Store::Open(cfg->DBPath);
  if (!store) {
    log.Error("open store", {{"err", store.error()}});
    return kExitFailure;
  }
  if (const std::string& name = flags.Get("local-agent"); !name.empty()) {
    return LocalAgent(**store, name, *cfg, log);
  }
  if (const std::string& name = flags.Get("enroll"); !name.empty()) {
    return Enroll(**store, name, log);
  }
  return Serve(**store, std::move(*cfg), log);
}
