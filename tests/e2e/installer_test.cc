// The installer script as hosts run it: fetched from the real server with curl and its pinned
// key, piped into sh as root, inside a private mount namespace whose /etc (an overlay), /opt and
// /run are the test's own, so the host's files are never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/crypto.h"
#include "e2e/e2e_fixture.h"
#include "server/agents/install.h"
#include "testutil/paths.h"

namespace ambervane::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Mounts the test's directories over the paths the installer writes, then runs the command
// line given as $1 with the test's PATH.
constexpr std::string_view kNamespaceSetup = R"(set -e
root=$0
mount --make-rprivate /
mkdir -p "$root/etc-upper" "$root/etc-work" "$root/opt" "$root/run"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$root/etc-upper,workdir=$root/etc-work" /etc
mount --bind "$root/opt" /opt
mount --bind "$root/run" /run
export PATH="$root/bin:$root/tools"
exec /bin/sh -c "$1"
)";

// What the installer needs of the system, each linked into the test's tool directory.
const char* const kTools[] = {"id",    "uname", "hostname", "mkdir",     "curl",
                              "chmod", "mv",    "grep",     "cp",        "cat",
                              "rm",    "rmdir", "sleep",    "sha256sum", "sh"};

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class Installer : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    root = dir / "host";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "tools");
    for (const char* tool : kTools) Link(tool);
    Link("restic");
    // systemctl as the installer sees it: records every call; "is-active" answers as
    // root/active says.
    Script("systemctl", "echo \"$*\" >> \"" + (root / "systemctl.log").string() +
                            "\"\ncase \"$1\" in is-active) exit $(cat \"" +
                            (root / "active").string() + "\" 2>/dev/null || echo 0);; esac\n");
    // The command line says sudo; the test is root already.
    Script("sudo", "exec \"$@\"\n");
  }

  void Link(const std::string& tool) {
    for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      if (fs::exists(std::string(d) + tool)) {
        fs::create_symlink(std::string(d) + tool, root / "tools" / tool);
        return;
      }
    }
    ADD_FAILURE() << "no " << tool << " on this machine";
  }
  void Script(const std::string& name, const std::string& body) {
    WriteFile(root / "bin" / name, "#!/bin/sh\n" + body);
    fs::permissions(root / "bin" / name, fs::perms(0755));
  }
  void WithSystemd() { fs::create_directories(root / "run/systemd/system"); }

  // The command the dashboard shows for `host` after "Add host".
  std::string Command(const std::string& token, const std::string& host) {
    http::Request request;
    request.http.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.tls = true;
    auto cmd = agents::installCommand(server::Config{}, pin, request, token, host);
    EXPECT_TRUE(cmd) << cmd.error().message();
    return cmd ? *cmd : "";
  }

  // Runs `line` as root in the host's private mount namespace.
  Outcome Install(const std::string& line, const std::string& prefix = "") {
    auto r = common::RunCollect({"unshare", "-m", "/bin/sh", "-c", std::string(kNamespaceSetup),
                                 root.string(), prefix + line},
                                {}, stop.WithTimeout(120s));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }

  // A server whose agent directory holds only the amd64 program.
  void ServeAmd64Only() {
    fs::create_directories(dir / "dist");
    fs::copy_file(Bin() + "/ambervane-agent-linux-amd64", dir / "dist/ambervane-agent-linux-amd64");
    WriteFile(dir / "configs/server.yaml", "agent_dir: " + (dir / "dist").string() + "\n");
  }
  // The former product as it lies on a host.
  void FormerAgent() {
    fs::create_directories(root / "opt/mossgrove");
    WriteFile(root / "opt/mossgrove/mossgrove-agent", "old program");
    WriteFile(root / "etc-upper/systemd/system/mossgrove-agent.service", "[Service]\n");
    WriteFile(root / "etc-upper/mossgrove/agent.yaml", "token: \"hand-made\"\n");
  }
  void ExpectFormerAgentUntouched() {
    EXPECT_EQ(ReadFile(root / "opt/mossgrove/mossgrove-agent"), "old program");
    EXPECT_EQ(Etc("systemd/system/mossgrove-agent.service"), "[Service]\n");
    EXPECT_EQ(Etc("mossgrove/agent.yaml"), "token: \"hand-made\"\n");
  }
  static fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  std::string Etc(const std::string& path) { return ReadFile(root / "etc-upper" / path); }
  std::string Calls() { return ReadFile(root / "systemctl.log"); }
  std::string Served() {
    return common::Sha256Hex(ReadFile(Bin() + "/ambervane-agent-linux-amd64"));
  }

  std::string Config(const std::string& token, const std::string& host) {
    return "# Written by the Ambervane installer.\n"
           "server_url: \"https://127.0.0.1:" +
           std::to_string(port) +
           "\"\n"
           "server_pin: \"" +
           pin +
           "\"\n"
           "token: \"" +
           token +
           "\"\n"
           "host_name: \"" +
           host +
           "\"\n"
           "report_interval: \"1h\"\n";
  }

  fs::path root;
};

TEST_F(Installer, WithoutSystemdThenAgainThenWithANewToken) {
  StartServer();
  const std::string token = Enroll("db-01");
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  Outcome first = Install(Command(token, "db-01"));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "==> downloading the agent (linux-amd64) from " + url +
                           "\n"
                           "==> checking the new agent with the server\n"
                           "==> writing /etc/ambervane/agent.yaml\n"
                           "==> no systemd here — start the agent yourself:\n"
                           "  /opt/ambervane/ambervane-agent --config /etc/ambervane/agent.yaml\n");
  const fs::path bin = root / "opt/ambervane/ambervane-agent";
  EXPECT_EQ(common::Sha256Hex(ReadFile(bin)), Served());
  EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(root / "opt/ambervane/ambervane-agent.new"));
  const fs::path conf = root / "etc-upper/ambervane/agent.yaml";
  EXPECT_TRUE(Etc("ambervane/agent.yaml").starts_with(Config(token, "db-01")))
      << Etc("ambervane/agent.yaml");
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(fs::exists(root / "systemctl.log")) << "systemctl called without systemd";

  // The installed program with the written configuration reports to the server.
  agent = spawn("installed-agent.log", {bin.string(), "--config", conf.string()});
  EXPECT_TRUE(WaitFor("SELECT last_seen IS NOT NULL FROM host WHERE name = 'db-01'", "1", 60s))
      << Logs();
  KillAgent();

  // A configuration someone made readable by all is the owner's only again, whether it is
  // kept or replaced, and so is the copy of the replaced one.
  fs::permissions(conf, fs::perms(0644));
  Outcome again = Install(Command(token, "db-01"));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out,
              HasSubstr("==> keeping existing /etc/ambervane/agent.yaml (same token)\n"));
  EXPECT_FALSE(fs::exists(root / "etc-upper/ambervane/agent.yaml.bak"));
  EXPECT_EQ(Mode(conf), fs::perms(0600));

  const std::string before = Etc("ambervane/agent.yaml");
  fs::permissions(conf, fs::perms(0644));
  const std::string renewed_token = Enroll("db-01");
  Outcome renewed = Install(Command(renewed_token, "db-01"));
  ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
  EXPECT_THAT(renewed.out, HasSubstr("==> previous config saved to /etc/ambervane/agent.yaml.bak\n"
                                     "==> writing /etc/ambervane/agent.yaml\n"));
  EXPECT_EQ(Etc("ambervane/agent.yaml.bak"), before);
  EXPECT_TRUE(Etc("ambervane/agent.yaml").starts_with(Config(renewed_token, "db-01")));
  EXPECT_EQ(Mode(conf), fs::perms(0600));
  EXPECT_EQ(Mode(conf.string() + ".bak"), fs::perms(0600));
  EXPECT_FALSE(fs::exists(conf.string() + ".new"));
}

TEST_F(Installer, SystemdServiceAndTheFormerAgentRetired) {
  StartServer();
  WithSystemd();
  FormerAgent();

  const std::string token = Enroll("web-1");
  Outcome r = Install(Command(token, "web 1"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("==> replacing the Mossgrove agent on this host\n"));
  EXPECT_THAT(r.out, HasSubstr("==> previous config saved to /etc/ambervane/agent.yaml.bak\n"));
  EXPECT_THAT(r.out,
              HasSubstr("==> installing the systemd service ambervane-agent\n"
                        "==> done — the agent is running. It appears on the dashboard within a "
                        "minute.\n"
                        "==> logs: journalctl -u ambervane-agent -f\n"));
  // The former agent stops only once ours is checked, and goes once ours runs.
  EXPECT_EQ(Calls(),
            "disable mossgrove-agent\n"
            "stop mossgrove-agent\n"
            "daemon-reload\n"
            "enable ambervane-agent\n"
            "restart ambervane-agent\n"
            "is-active --quiet ambervane-agent\n"
            "daemon-reload\n");
  EXPECT_FALSE(fs::exists(root / "opt/mossgrove"));
  EXPECT_FALSE(fs::exists(root / "etc-upper/mossgrove"));
  EXPECT_FALSE(fs::exists(root / "etc-upper/systemd/system/mossgrove-agent.service"));
  // The hand-made settings were saved, then made way for the new token.
  EXPECT_EQ(Etc("ambervane/agent.yaml.bak"), "token: \"hand-made\"\n");
  EXPECT_TRUE(Etc("ambervane/agent.yaml").starts_with(Config(token, "web 1")));
  // The unit and its start guard, written as the files the server keeps for them (packages
  // ship the same files).
  const std::string install = ambervane::testing::SourceDir() + "/src/server/agents/install/";
  const std::string unit = Etc("systemd/system/ambervane-agent.service");
  EXPECT_EQ(unit, ReadFile(install + "ambervane-agent.service"));
  EXPECT_THAT(unit, HasSubstr("\nExecStartPre=-/bin/sh /opt/ambervane/agent-guard "
                              "/opt/ambervane/ambervane-agent\n"
                              "ExecStart=/opt/ambervane/ambervane-agent --config "
                              "/etc/ambervane/agent.yaml\nRestart=always\n"));
  EXPECT_EQ(ReadFile(root / "opt/ambervane/agent-guard"), ReadFile(install + "agent-guard"));
  EXPECT_EQ(Mode(root / "opt/ambervane/agent-guard"), fs::perms(0755));
}

// A new agent that passed its checks but whose service does not start gives way to what ran
// before: our previous agent, or the former product's.
TEST_F(Installer, ServiceThatDoesNotStartPutsBackWhatRan) {
  StartServer();
  WithSystemd();
  WriteFile(root / "active", "3\n");
  const std::string token = Enroll("db-01");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string said;
    std::string calls;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"our previous agent",
       [&] {
         WriteFile(root / "opt/ambervane/ambervane-agent", "previous agent");
         WriteFile(root / "etc-upper/ambervane/agent.yaml", "token: \"earlier\"\n");
       },
       "==> the previous agent is back in place\n",
       "daemon-reload\nenable ambervane-agent\nrestart ambervane-agent\n"
       "is-active --quiet ambervane-agent\nrestart ambervane-agent\n",
       [&] {
         EXPECT_EQ(ReadFile(root / "opt/ambervane/ambervane-agent"), "previous agent");
         EXPECT_EQ(Etc("ambervane/agent.yaml"), "token: \"earlier\"\n");
       }},
      {"the former product", [&] { FormerAgent(); }, "==> the Mossgrove agent runs again\n",
       "disable mossgrove-agent\nstop mossgrove-agent\ndaemon-reload\nenable ambervane-agent\n"
       "restart ambervane-agent\nis-active --quiet ambervane-agent\n"
       "disable ambervane-agent\nstop ambervane-agent\nenable mossgrove-agent\n"
       "start mossgrove-agent\n",
       [&] { ExpectFormerAgentUntouched(); }},
  };
  for (const Case& c : cases) {
    for (const char* d : {"opt", "etc-upper", "etc-work"}) fs::remove_all(root / d);
    fs::remove(root / "systemctl.log");
    c.setup();
    Outcome r = Install(Command(token, "db-01"));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err,
              "error: the service did not start — see: journalctl -u ambervane-agent -n 50\n")
        << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.said)) << c.name;
    EXPECT_EQ(Calls(), c.calls) << c.name;
    c.check();
  }
}

// Every way the installer gives up, each with its message and exit status 1; all but the last
// before anything is installed.
TEST_F(Installer, Failures) {
  ServeAmd64Only();
  StartServer();
  const std::string token = Enroll("db");
  const std::string script = "curl -fsSLk --pinnedpubkey " + pin +
                             " https://127.0.0.1:" + std::to_string(port) + "/install/agent.sh";
  const std::string no_file =
      "\nerror: download failed — is the agent binary next to the server? (see the server log)\n";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string line;
    std::string error;     // the end of standard error (curl may name a failed request first)
    std::string out = "";  // a part of standard output
    bool installs = false;
  };
  const Case cases[] = {
      {"no token", [] {}, script + " | sh -s --",
       "error: usage: " + script + " | sudo sh -s -- <token> [host-name]\n"},
      // The unprivileged shell must reach the test's tools through its private directories.
      {"not root",
       [&] {
         for (const fs::path& d : {dir, root}) {
           fs::permissions(d, fs::perms::others_exec, fs::perm_options::add);
         }
       },
       script + " | /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups sh -s -- tok1 db",
       "error: run as root (the agent reads root-only restic keys): … | sudo sh -s -- tok1\n"},
      {"unknown CPU", [&] { Script("uname", "echo riscv64\n"); }, script + " | sh -s -- tok1 db",
       "error: unsupported CPU riscv64 — only linux amd64/arm64 agents are available\n"},
      // Both names of the CPU ask for the arm64 file, which this server does not have.
      {"aarch64", [&] { Script("uname", "echo aarch64\n"); }, script + " | sh -s -- tok1 db",
       no_file, "==> downloading the agent (linux-arm64) from"},
      {"arm64", [&] { Script("uname", "echo arm64\n"); }, script + " | sh -s -- tok1 db", no_file,
       "==> downloading the agent (linux-arm64) from"},
      {"no curl", [&] { fs::remove(root / "tools/curl"); },
       "/usr/bin/curl -fsSLk --pinnedpubkey " + pin + " https://127.0.0.1:" + std::to_string(port) +
           "/install/agent.sh | sh -s -- tok1 db",
       "error: curl is required\n"},
      {"a download that is not the server's", [&] { Script("sha256sum", "echo '0000  -'\n"); },
       script + " | sh -s -- " + token + " db",
       "error: the downloaded agent is not the server's (sha256 0000, expected " + Served() +
           ") — run the command again\n"},
      {"a token the server does not know", [] {}, script + " | sh -s -- tok1 db",
       "error: the new agent cannot work with the server: trial failed: server returned 401 "
       "Unauthorized\n",
       "==> checking the new agent with the server\n"},
      {"service does not start",
       [&] {
         WithSystemd();
         WriteFile(root / "active", "3\n");
       },
       script + " | sh -s -- " + token + " db",
       "error: the service did not start — see: journalctl -u ambervane-agent -n 50\n", "", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(root / "run");
    fs::remove(root / "bin/uname");
    fs::remove(root / "bin/sha256sum");
    if (!fs::exists(root / "tools/curl")) Link("curl");
    c.setup();
    Outcome r = Install(c.line);
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
    EXPECT_THAT(r.err, EndsWith(c.error)) << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.name;
    EXPECT_EQ(fs::exists(root / "opt/ambervane/ambervane-agent"), c.installs) << c.name;
    EXPECT_EQ(fs::exists(root / "etc-upper/ambervane/agent.yaml"), c.installs) << c.name;
    EXPECT_FALSE(fs::exists(root / "opt/ambervane/ambervane-agent.new")) << c.name;
    EXPECT_FALSE(fs::exists(root / "etc-upper/ambervane/agent.yaml.new")) << c.name;
  }
}

// A host that runs the former product keeps it, running, when the new agent cannot be had.
TEST_F(Installer, FailedDownloadLeavesTheFormerAgentRunning) {
  // The server's agent directory holds no agent program.
  fs::create_directories(dir / "no-agents");
  WriteFile(dir / "configs/server.yaml", "agent_dir: " + (dir / "no-agents").string() + "\n");
  StartServer();
  WithSystemd();
  FormerAgent();
  fs::remove(root / "tools/restic");
  Outcome r = Install(Command(Enroll("db"), "db"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("warning: restic is not in PATH — the agent needs it to check "
                               "backups\n"));
  // curl names the failed request first.
  EXPECT_THAT(r.err, EndsWith("\nerror: download failed — is the agent binary next to the "
                              "server? (see the server log)\n"));
  EXPECT_FALSE(fs::exists(root / "opt/ambervane/ambervane-agent.new"));
  EXPECT_THAT(ReadFile(dir / "server.log"),
              HasSubstr("agent download requested but the binary is missing"));
  ExpectFormerAgentUntouched();
  EXPECT_FALSE(fs::exists(root / "systemctl.log")) << Calls();
}

// The install command as root on a host without sudo, over an agent installed before.
TEST_F(Installer, AsRootWithoutSudoOverAnEarlierAgent) {
  StartServer();
  WithSystemd();
  fs::remove(root / "bin/sudo");
  WriteFile(root / "opt/ambervane/ambervane-agent", "earlier agent");
  WriteFile(root / "opt/ambervane/ambervane-agent.pending", "feed\n");
  const std::string token = Enroll("db-01");
  Outcome r = Install(Command(token, "db-01"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(common::Sha256Hex(ReadFile(root / "opt/ambervane/ambervane-agent")), Served());
  EXPECT_EQ(ReadFile(root / "opt/ambervane/ambervane-agent.prev"), "earlier agent");
  // The operator's install settles what a self-update left pending.
  EXPECT_FALSE(fs::exists(root / "opt/ambervane/ambervane-agent.pending"));
}

}  // namespace
}  // namespace ambervane::e2e
