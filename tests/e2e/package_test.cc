// The Debian package as an operator uses it: ambervane-server installed with dpkg into a private
// root (overlays of this machine's /etc, /usr and /var whose changes land in the test's
// directory, and a /run and a network of its own), its service run exactly as the unit says,
// upgraded from the release's package, refused where the new program would fail, backed up,
// restored, removed and purged. systemd does not run here: a stand-in systemctl logs what the
// maintainer scripts ask and starts services the way their units describe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/version.h"
#include "e2e/e2e_fixture.h"
#include "server/store/store.h"
#include "testutil/paths.h"

namespace ambervane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The private root, held open by its last command: the machine's /etc, /usr and /var under
// overlays, the test's own /run, and a network with only loopback (so the packaged default
// address 127.0.0.1:47000 is the test's own).
constexpr std::string_view kRoot = R"(set -e
root=$0
mount --make-rprivate /
for d in etc usr var; do
  mkdir -p "$root/$d-upper" "$root/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$root/$d-upper,workdir=$root/$d-work" "/$d"
done
mount --bind "$root/run" /run
ip link set lo up
touch "$root/ready"
exec sleep infinity
)";

constexpr std::string_view kDb = "/var/lib/ambervane/ambervane.db";
constexpr std::string_view kServerURL = "https://127.0.0.1:47000";

using ambervane::testing::SourceDir;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The packages every test installs, built once from the build under test: the release's
// (version kVersion, the "previous" one) and a later build's (the script's default version).
struct Debs {
  std::string release, later, later_version, error;
};

class Package : public E2E {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(Bin() + "/ambervane-agent-linux-arm64")) return;
    std::string templ = (fs::temp_directory_path() / "ambervane-debs-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return;
    debs_dir_ = templ;
    debs_ = BuildDebs(debs_dir_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!debs_dir_.empty()) fs::remove_all(debs_dir_, ec);
  }

  static Debs BuildDebs(const fs::path& out) {
    Debs d;
    const auto build = [&](const fs::path& into, std::vector<std::string> extra) -> std::string {
      // Uncompressed and unchecked: what lintian says is scripts/test's concern.
      const std::string script = SourceDir() + "/scripts/package";
      std::vector<std::string> argv = {
          script,          "--build",       Bin(),  "--no-build", "--no-lintian",
          "--server-only", "--compression", "none", "--out",      into.string()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      auto r = common::RunCollect(argv, {}, common::Cancel().WithTimeout(600s));
      if (!r || !r->ok()) {
        d.error += "scripts/package: " + (r ? r->out + r->err : r.error().message());
        return "";
      }
      for (const auto& e : fs::directory_iterator(into)) {
        if (e.path().extension() == ".deb") return e.path().string();
      }
      d.error += "no package in " + into.string();
      return "";
    };
    d.release = build(out / "release", {"--version", std::string(common::kVersion)});
    d.later = build(out / "later", {});
    static const std::regex kFile(R"(ambervane-server_([^_]+)_amd64\.deb$)");
    std::smatch m;
    if (std::regex_search(d.later, m, kFile)) d.later_version = m[1];
    return d;
  }

  void SetUp() override {
    E2E::SetUp();
    if (debs_dir_.empty()) {
      GTEST_SKIP() << "packages are made from the shipped build (-DAMBERVANE_ARM64_AGENT=ON)";
    }
    ASSERT_EQ(debs_.error, "");
    root = dir / "root";
    const fs::path fixtures = SourceDir() + "/tests/fixtures/package";
    fs::create_directories(root / "usr-upper/bin");
    fs::copy_file(fixtures / "systemctl", root / "usr-upper/bin/systemctl");
    fs::create_directories(root / "run/systemd/system");
    fs::create_directories(root / "run/ambervane-test");
    fs::copy_file(fixtures / "run-unit", root / "run/ambervane-test/run-unit");
    auto p = common::Process::Start(
        {.argv = {"unshare", "-m", "-n", "/bin/sh", "-c", std::string(kRoot), root.string()}},
        stop);
    ASSERT_TRUE(p) << p.error().message();
    holder = std::move(*p);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(root / "ready"); }, 30s));
    // A machine that runs its services (container images forbid starts with this file).
    ASSERT_EQ(Sh("rm -f /usr/sbin/policy-rc.d").exit_code, 0);
  }

  void TearDown() override {
    if (holder) {
      KillAgent();
      Sh("systemctl stop ambervane-server.service");
      holder.reset();
    }
    E2E::TearDown();
  }

  // Runs a shell script as root inside the private root.
  Outcome Sh(const std::string& script, std::chrono::seconds limit = 180s) {
    auto r = common::RunCollect(
        {"nsenter", "-t", std::to_string(holder->pid()), "-m", "-n", "--", "/bin/sh", "-c", script},
        {"DEBIAN_FRONTEND=noninteractive"}, stop.WithTimeout(limit));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }
  // The query's rows as sqlite3 prints them, on the server's database.
  std::string Sql(const std::string& sql) {
    Outcome r =
        Sh("sqlite3 -cmd '.timeout 5000' " + std::string(kDb) + " <<'SQL'\n" + sql + "\nSQL\n");
    EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
    return r.out;
  }
  std::string Sha256(const std::string& path) {
    return Sh("sha256sum < " + path + " | cut -d' ' -f1").out;
  }

  // What the stand-in systemctl was asked since `from` (a size of the log), one call a line.
  std::string Calls(size_t from = 0) {
    std::string log = ReadFile(root / "run/systemctl.log");
    return from < log.size() ? log.substr(from) : "";
  }
  // The service's standard error (the journal), every start appended.
  std::string Journal(const std::string& unit = "ambervane-server.service") {
    return ReadFile(root / "run/ambervane-test" / (unit + ".log"));
  }
  bool Running() { return Sh("systemctl is-active ambervane-server.service").exit_code == 0; }

  // Waits for the start logged after `from` (a size of the journal) to answer over HTTPS with
  // the pin it logs; returns that pin.
  std::string Serving(size_t from) {
    static const std::regex kListening(R"(agent_server_pin="?(sha256//[^ "\n]+))");
    std::smatch m;
    std::string text;
    const bool logged = WaitUntil(
        [&] {
          text = Journal().substr(std::min(from, Journal().size()));
          return std::regex_search(text, m, kListening);
        },
        60s);
    EXPECT_TRUE(logged) << Journal();
    if (!logged) return "";
    const std::string found = m[1];
    Outcome r = Sh("curl -s -o /dev/null -w '%{http_code}' -k --pinnedpubkey '" + found + "' " +
                   std::string(kServerURL) + "/install/agent.sh");
    EXPECT_EQ(r.out, "200") << r.err << Journal();
    return found;
  }

  std::string Enroll(const std::string& host) {
    // The operator's command as the README gives it: as root, it runs as the service's user.
    Outcome r = Sh("ambervane-server -enroll " + host);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    static const std::regex kToken(R"(agent token: ([0-9a-f]+))");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, kToken)) << r.out;
    return m.size() > 1 ? std::string(m[1]) : "";
  }

  fs::path root;
  std::unique_ptr<common::Process> holder;
  static inline fs::path debs_dir_;
  static inline Debs debs_;
};

// Every system call name in an strace log of `-f -qq` form ("PID name(args) = ..."), resumed
// calls included under their own name.
std::set<std::string> SystemCalls(const std::string& trace) {
  static const std::regex kCall(R"(^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ])");
  std::set<std::string> names;
  for (const std::string& line : Lines(trace)) {
    std::smatch m;
    if (std::regex_search(line, m, kCall)) names.insert(m[1]);
  }
  return names;
}

// What SystemCallFilter lines allow: the first names the allowed sets, "~" lines take sets
// away; groups expand as this machine's systemd defines them.
std::set<std::string> Allowed(const std::string& unit_text) {
  auto groups = common::RunCollect({"systemd-analyze", "syscall-filter"}, {},
                                   common::Cancel().WithTimeout(30s));
  EXPECT_TRUE(groups && groups->ok());
  std::map<std::string, std::vector<std::string>> members;
  std::string current;
  for (std::string line : Lines(groups ? groups->out : "")) {
    const bool indented = line.starts_with(" ");
    line.erase(0, line.find_first_not_of(' '));
    if (line.empty() || line.starts_with("#")) continue;
    if (!indented) {
      current = line;
    } else {
      members[current].push_back(line);
    }
  }
  std::function<void(const std::string&, std::set<std::string>&)> expand =
      [&](const std::string& name, std::set<std::string>& into) {
        if (!name.starts_with("@")) {
          into.insert(name);
          return;
        }
        for (const std::string& m : members[name]) expand(m, into);
      };
  std::set<std::string> allowed;
  for (const std::string& line : Lines(unit_text)) {
    if (!line.starts_with("SystemCallFilter=")) continue;
    std::string list = line.substr(line.find('=') + 1);
    const bool deny = list.starts_with("~");
    if (deny) list.erase(0, 1);
    std::istringstream words(list);
    std::set<std::string> named;
    for (std::string w; words >> w;) expand(w, named);
    for (const std::string& n : named) deny ? (void)allowed.erase(n) : (void)allowed.insert(n);
  }
  return allowed;
}

TEST_F(Package, InstallsAHardenedServiceAndUpgradesKeepingEverything) {
  // The first start runs under strace, for the system-call audit at the end.
  WriteFile(root / "run/ambervane-test/strace", "");
  Outcome installed = Sh("dpkg -i " + debs_.release);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  Outcome files =
      Sh("stat -c '%n %a %U:%G' /usr/bin/ambervane-server /usr/lib/ambervane/ambervane-server "
         "/usr/lib/ambervane/ambervane-agent-linux-amd64 "
         "/usr/lib/ambervane/ambervane-agent-linux-arm64 "
         "/etc/ambervane/server.yaml /var/lib/ambervane /var/backups/ambervane "
         "/lib/systemd/system/ambervane-server.service /etc/systemd/system/multi-user.target.wants "
         "/etc/systemd/system/timers.target.wants/ambervane-backup.timer; "
         "getent passwd ambervane | cut -d: -f6-");
  EXPECT_EQ(files.out,
            "/usr/bin/ambervane-server 755 root:root\n"
            "/usr/lib/ambervane/ambervane-server 755 root:root\n"
            "/usr/lib/ambervane/ambervane-agent-linux-amd64 755 root:root\n"
            "/usr/lib/ambervane/ambervane-agent-linux-arm64 755 root:root\n"
            "/etc/ambervane/server.yaml 640 root:ambervane\n"
            "/var/lib/ambervane 750 ambervane:ambervane\n"
            "/var/backups/ambervane 750 ambervane:ambervane\n"
            "/lib/systemd/system/ambervane-server.service 644 root:root\n"
            "/etc/systemd/system/multi-user.target.wants 755 root:root\n"
            "/etc/systemd/system/timers.target.wants/ambervane-backup.timer 777 root:root\n"
            "/var/lib/ambervane:/usr/sbin/nologin\n")
      << files.err;
  EXPECT_THAT(Calls(), HasSubstr("start ambervane-server.service\n"));
  EXPECT_EQ(
      Sh("test -L /etc/systemd/system/multi-user.target.wants/ambervane-server.service").exit_code,
      0);

  Outcome verified =
      Sh("systemd-analyze verify --man=no /lib/systemd/system/ambervane-server.service "
         "/lib/systemd/system/ambervane-backup.service /lib/systemd/system/ambervane-backup.timer");
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
  Outcome security =
      Sh("systemd-analyze security --offline=true /lib/systemd/system/ambervane-server.service");
  EXPECT_TRUE(std::regex_search(security.out,
                                std::regex("Overall exposure level for ambervane-server.service: "
                                           "[0-9.]+ (SAFE|OK)")))
      << security.out << security.err;

  // The service as its unit runs it: its own user, no new privileges, no capabilities.
  pin = Serving(0);
  // (The service's first process is strace here; the server is its child.)
  Outcome proc = Sh(
      "p=$(cat /run/ambervane-test/ambervane-server.service.pid); "
      "grep -E '^(Uid|NoNewPrivs|CapEff|CapBnd):' /proc/$(pgrep -P $p -x ambervane-serve)/status");
  EXPECT_THAT(proc.out, HasSubstr("NoNewPrivs:\t1\n"));
  EXPECT_THAT(proc.out, HasSubstr("CapEff:\t0000000000000000\n"));
  EXPECT_THAT(proc.out, HasSubstr("CapBnd:\t0000000000000000\n"));
  EXPECT_EQ(proc.out.find("Uid:\t0"), std::string::npos) << proc.out;
  // Both agents are served as the package holds them.
  for (const std::string platform : {"linux-amd64", "linux-arm64"}) {
    EXPECT_EQ(Sh("curl -s -k --pinnedpubkey '" + pin + "' " + std::string(kServerURL) +
                 "/download/agent/" + platform + " | sha256sum")
                  .out,
              Sh("sha256sum < /usr/lib/ambervane/ambervane-agent-" + platform).out)
        << platform;
  }

  // A host with verdicts, from the agent the package serves.
  fs::create_directories(dir / "src");
  WriteFile(dir / "src/app.conf", std::string(4096, 'a'));
  ASSERT_TRUE(InitRepo(dir / "repo"));
  ASSERT_TRUE(Backup(dir / "repo", dir / "src"));
  const std::string token = Enroll("db-01");
  port = 47000;
  WriteAgentConfig("db-01", token,
                   {{.name = "main", .repo = dir / "repo", .password_file = password}});
  agent = spawn("agent.log", {"nsenter", "-t", std::to_string(holder->pid()), "-m", "-n", "--",
                              "/usr/lib/ambervane/ambervane-agent-linux-amd64", "-config",
                              (dir / "agent.yaml").string()});
  const std::string kVerdicts =
      "SELECT h.name, r.name, c.kind, c.status FROM check_result c JOIN repository r ON "
      "r.id = c.repo_id JOIN host h ON h.id = r.host_id ORDER BY c.id;";
  // The first verdict is enough: restic checks under a busy machine's load (the agent runs them
  // at the lowest priority) would only make the wait long.
  ASSERT_TRUE(
      WaitUntil([&] { return Sql(kVerdicts).find("|metadata|ok") != std::string::npos; }, 120s))
      << Sql(kVerdicts) << Journal() << ReadFile(dir / "agent.log");
  KillAgent();

  // As the release before schema versions left its database; and the operator's own settings.
  Sql("PRAGMA user_version = 0;");
  ASSERT_EQ(Sh("sed -i 's/^admin_password: \"\"/admin_password: \"s3cret\"/' "
               "/etc/ambervane/server.yaml")
                .exit_code,
            0);
  const std::string verdicts = Sql(kVerdicts);
  const std::string cert = Sha256("/var/lib/ambervane/tls-cert.pem");
  const std::string key = Sha256("/var/lib/ambervane/tls-key.pem");
  const std::string conf = Sh("cat /etc/ambervane/server.yaml").out;
  ASSERT_THAT(conf, HasSubstr("admin_password: \"s3cret\""));

  const size_t journal = Journal().size();
  const size_t calls = Calls().size();
  Outcome upgraded = Sh("dpkg -i " + debs_.later);
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
  EXPECT_THAT(Calls(calls), HasSubstr("restart ambervane-server.service\n"));
  EXPECT_EQ(Serving(journal), pin) << "agents would lose their pin";
  EXPECT_EQ(Sh("dpkg-query -W -f '${Version}' ambervane-server").out, debs_.later_version);
  EXPECT_EQ(Sql(kVerdicts), verdicts);
  EXPECT_EQ(Sql("PRAGMA user_version;"), std::to_string(store::SchemaVersion()) + "\n");
  EXPECT_EQ(Sha256("/var/lib/ambervane/tls-cert.pem"), cert);
  EXPECT_EQ(Sha256("/var/lib/ambervane/tls-key.pem"), key);
  EXPECT_EQ(Sh("cat /etc/ambervane/server.yaml").out, conf);
  EXPECT_EQ(Sh("stat -c '%a %U:%G' /etc/ambervane/server.yaml").out, "640 root:ambervane\n");

  // Every system call the first server made (start, HTTPS, reports, downloads, its shutdown by
  // the upgrade's restart) is one its unit's filter allows.
  const std::set<std::string> used = SystemCalls(ReadFile(root / "run/ambervane-test/strace.out"));
  ASSERT_THAT(used, ::testing::IsSupersetOf({"accept", "fdatasync"}));
  const std::set<std::string> allowed =
      Allowed(Sh("cat /lib/systemd/system/ambervane-server.service").out);
  std::vector<std::string> refused;
  for (const std::string& call : used) {
    if (!allowed.contains(call)) refused.push_back(call);
  }
  EXPECT_THAT(refused, ::testing::IsEmpty());
}

// A restart that the new program could not survive is left undone: the server that runs keeps
// serving, and says why; started anyway, the program refuses a later schema without touching it.
TEST_F(Package, KeepsTheRunningServerWhenTheNewProgramWouldFail) {
  ASSERT_EQ(Sh("dpkg -i " + debs_.later).exit_code, 0);
  const std::string served = Serving(0);

  ASSERT_EQ(Sh("echo 'listen_addr: \":8443\"' >> /etc/ambervane/server.yaml").exit_code, 0);
  size_t calls = Calls().size();
  Outcome typo = Sh("dpkg -i " + debs_.later);
  EXPECT_EQ(typo.exit_code, 0);
  EXPECT_THAT(typo.err, HasSubstr("/etc/ambervane/server.yaml: unknown key listen_addr — did you "
                                  "mean addr?\nambervane-server was not restarted"));
  EXPECT_THAT(Calls(calls), Not(HasSubstr("restart")));
  ASSERT_EQ(Sh("sed -i '/^listen_addr:/d' /etc/ambervane/server.yaml").exit_code, 0);

  const std::string later = std::to_string(store::SchemaVersion() + 1);
  Sql("PRAGMA user_version = " + later + ";");
  calls = Calls().size();
  Outcome older = Sh("dpkg -i " + debs_.release);
  EXPECT_EQ(older.exit_code, 0);
  EXPECT_THAT(older.err, HasSubstr("/etc/ambervane/server.yaml: database " + std::string(kDb) +
                                   ": the database is at schema version " + later));
  EXPECT_THAT(Calls(calls), Not(HasSubstr("restart")));
  EXPECT_TRUE(Running());
  EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{http_code}' -k --pinnedpubkey '" + served + "' " +
               std::string(kServerURL) + "/install/agent.sh")
                .out,
            "200");

  ASSERT_EQ(Sh("systemctl stop ambervane-server.service").exit_code, 0);
  const std::string bytes = Sha256(std::string(kDb));
  const size_t journal = Journal().size();
  ASSERT_EQ(Sh("systemctl start ambervane-server.service").exit_code, 0);
  EXPECT_TRUE(WaitUntil([&] { return !Running(); }, 30s));
  EXPECT_THAT(
      Journal().substr(journal),
      HasSubstr("msg=\"open store\" err=\"apply schema: the database is at schema version " +
                later));
  EXPECT_EQ(Sha256(std::string(kDb)), bytes);
}

// The daily backup as its unit runs it while hosts are enrolled, the restore as the manual page
// gives it, then removal (keeps the data) and purge (takes it).
TEST_F(Package, BackupRestoreRemovePurge) {
  ASSERT_EQ(Sh("dpkg -i " + debs_.later).exit_code, 0);
  const std::string served = Serving(0);
  Enroll("before-backup");

  Outcome backup =
      Sh("for i in $(seq 20); do ambervane-server -enroll load-$i >/dev/null || exit 1; done &"
         "/run/ambervane-test/run-unit ambervane-backup.service; status=$?; wait $! || exit 9;"
         "exit $status");
  ASSERT_EQ(backup.exit_code, 0) << backup.out << backup.err;
  EXPECT_THAT(backup.err,
              HasSubstr("msg=\"backup written\" path=/var/backups/ambervane/ambervane.db"));
  const std::string copy = "/var/backups/ambervane/ambervane.db";
  EXPECT_EQ(Sh("stat -c '%a %U:%G' " + copy).out, "600 ambervane:ambervane\n");
  EXPECT_EQ(Sh("sqlite3 " + copy + " 'PRAGMA integrity_check;'").out, "ok\n");
  EXPECT_EQ(
      Sh("sqlite3 " + copy + " \"SELECT count(*) FROM host WHERE name = 'before-backup';\"").out,
      "1\n");
  Enroll("after-backup");

  const std::string restore =
      "systemctl stop ambervane-server\n"
      "cd /var/lib/ambervane\n"
      "rm -f ambervane.db-wal ambervane.db-shm\n"
      "install -o ambervane -g ambervane -m 0600 /var/backups/ambervane/ambervane.db ambervane.db\n"
      "systemctl start ambervane-server\n";
  const size_t journal = Journal().size();
  ASSERT_EQ(Sh("set -e\n" + restore).exit_code, 0);
  EXPECT_EQ(Serving(journal), served);
  EXPECT_EQ(Sql("SELECT name FROM host WHERE name LIKE '%-backup' ORDER BY name;"),
            "before-backup\n");

  const size_t calls = Calls().size();
  Outcome removed = Sh("dpkg -r ambervane-server");
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_THAT(Calls(calls), HasSubstr("stop ambervane-backup.timer ambervane-server.service\n"));
  EXPECT_FALSE(Running());
  EXPECT_EQ(Sh("ls /var/lib/ambervane /etc/ambervane").out,
            "/etc/ambervane:\nserver.yaml\n\n/var/lib/ambervane:\nambervane.db\ntls-cert.pem\n"
            "tls-key.pem\n");
  EXPECT_NE(Sh("test -e /usr/lib/ambervane/ambervane-server").exit_code, 0);

  Outcome purged = Sh("dpkg -P ambervane-server");
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(Sh("ls -d /var/lib/ambervane /var/backups/ambervane /etc/ambervane/server.yaml "
               "2>/dev/null; dpkg-statoverride --list | grep ambervane; getent passwd ambervane "
               "| cut -d: -f1")
                .out,
            "ambervane\n");
}

}  // namespace
}  // namespace ambervane::e2e
