/*
 * Runs the real server, agent, restic and curl around one temporary directory per test, and reads
 * the outcome from log files, the server's SQLite database and HTTPS. StartServer has to come
 * first: it takes the port and the pin from the server's log, and WriteAgentConfig puts both, with
 * the token from Enroll, into the file that StartAgent's program reads. The programs work on their
 * own schedule, so tests poll with WaitUntil. The database is opened anew for each query, which
 * works beside a running server and after its end.
 */
#include "e2e/e2e_fixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testutil/paths.h"

namespace ambervane::e2e {
namespace {

// The programs under test: those of the build directory CTest names, else of this build.
const std::string kBin = ambervane::testing::BinaryDir();

// The parent process id from /proc/<pid>/stat, or -1.
pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name stands in parentheses and may hold blanks; the fields after it are fixed.
  size_t close = stat.rfind(')');
  // A process that is gone by now reads as empty text, which has no parenthesis.
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// True while the process has not exited (a zombie counts as exited).
bool Running(pid_t pid) {
  std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  size_t close = stat.rfind(')');
  // In "42 (sh) Z 7" the parenthesis is at 6 and the state at 8. An exited child stays a zombie
  // until Finish reaps it, so without the test for Z the wait would always last to its limit.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Lists all processes once, then follows the parent links from the root. With the pairs 7→1, 8→7
// and 9→8, root 7 gives 8 and 9. Processes started after the listing are not found.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds names such as "self" and "meminfo", on which stoi would throw.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    all.emplace_back(pid, ParentOf(pid));
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, and push_back may move it, so the loop goes by index and
  // reads the size anew each time.
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// Waits until the child exited, for at most `limit`; then kills its group, reaps it and
// returns its end.
common::ProcessResult Finish(common::Process& p, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Running only looks and does not reap, so the pid still belongs to this child when the signal
  // is sent below.
  while (Running(p.pid()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  if (Running(p.pid())) {
    ADD_FAILURE() << "process " << p.pid() << " did not exit within " << limit.count() << "s";
    ::kill(-p.pid(), SIGKILL);
  }
  auto r = p.Wait();
  return r ? *r : common::ProcessResult{};
}

}  // namespace

// Empty for a file that is not there (yet): logs are read while the programs start.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline at the end adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void E2E::SetUp() {
  std::string templ = (fs::temp_directory_path() / "ambervane-e2e-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own buffer.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  dir = templ;
  fs::create_directories(dir / "data");
  password = dir / "pw";
  WriteFile(password, "e2e-secret\n");
  fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
}

// The logs lie in the test's directory, so they are printed before it is removed. The error code
// keeps a failed removal from throwing.
void E2E::TearDown() {
  if (agent) KillAgent();
  if (server) {
    ::kill(server->pid(), SIGTERM);
    Finish(*server, 30s);
    server.reset();
  }
  if (HasFailure()) std::cerr << Logs();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string E2E::Bin() { return kBin; }

// The shell gets the directory as $0 and the command as "$@", so blanks in paths need no quoting.
// It ends in exec, so the returned pid is the program's own and signals reach it directly. Returns
// null, with the test failed, when the start fails.
std::unique_ptr<common::Process> E2E::spawn(const std::string& log, std::vector<std::string> argv) {
  // The program's standard error goes to a log file in `dir`, its working directory.
  std::vector<std::string> sh = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>\"$LOG\"",
                                 dir.string()};
  sh.insert(sh.end(), argv.begin(), argv.end());
  auto p = common::Process::Start({.argv = sh, .extra_env = {"LOG=" + log, "INVOCATION_ID="}},
                                  stop);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  if (!p) return nullptr;
  logs_.push_back(log);
  return std::move(*p);
}

// Fails the test only when restic could not be run to its end; a non-zero exit is left to the
// caller to judge. An empty password_file means the fixture's own. The arguments must not be
// empty, as the message names the first.
common::ProcessResult E2E::Restic(const fs::path& repo, const std::vector<std::string>& args,
                                  const fs::path& password_file) {
  std::vector<std::string> argv = {"restic"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path pw = password_file.empty() ? password : password_file;
  auto r = common::RunCollect(
      argv,
      {"RESTIC_REPOSITORY=" + repo.string(), "RESTIC_PASSWORD_FILE=" + pw.string(),
       "RESTIC_CACHE_DIR=" + (dir / "cache").string()},
      stop.WithTimeout(120s));
  EXPECT_TRUE(r) << "restic " << args[0] << ": " << (r ? "" : r.error().message());
  return r ? *r : common::ProcessResult{};
}

bool E2E::InitRepo(const fs::path& repo) {
  auto r = Restic(repo, {"init", "-q"});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.ok();
}

bool E2E::Backup(const fs::path& repo, const fs::path& tree) {
  auto r = Restic(repo, {"backup", "-q", tree.string()});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.ok();
}

std::vector<Snap> E2E::Snapshots(const fs::path& repo) {
  std::vector<Snap> out;
  auto r = Restic(repo, {"snapshots", "--json"});
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.out, ec);
  // A restic error ends here as well, since its output is then no JSON array; the caller gets an
  // empty list.
  if (ec || !v.is_array()) {
    ADD_FAILURE() << "restic snapshots: " << r.out << r.err;
    return out;
  }
  for (const auto& s : v.as_array()) {
    const auto& o = s.as_object();
    out.push_back(
        {std::string(o.at("short_id").as_string()), std::string(o.at("time").as_string())});
  }
  return out;
}

// Each start has its own log, server.log and then server.2.log, so the search below cannot find
// the line of an earlier start.
std::string E2E::StartServer() {
  const std::string log =
      ++serverStarts_ == 1 ? "server.log" : "server." + std::to_string(serverStarts_) + ".log";
  // The first start takes a port from the system (0) and logs it; restarts keep that port.
  server = spawn(log, {kBin + "/ambervane-server", "-addr", "127.0.0.1:" + std::to_string(port)});
  // The port and the pin must stand on one line in this order, as the dot does not match a
  // newline. The pin is taken without its optional quotes.
  static const std::regex kListening(R"( port=([0-9]+) .*agent_server_pin="?([^ "]+))");
  std::smatch m;
  // 600 rounds of 50 ms give the server about 30 seconds; a failed spawn ends the loop at once.
  for (int i = 0; server && i < 600; ++i) {
    std::string text = ReadFile(dir / log);
    if (std::regex_search(text, m, kListening)) {
      port = static_cast<unsigned short>(std::stoi(m[1]));
      return pin = m[2];
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "server did not start: " << ReadFile(dir / log);
  return "";
}

// SIGKILL succeeds only if the server died of that very signal; after any other signal it must
// exit by itself with code 0.
bool E2E::StopServer(int signal) {
  if (!server) return false;
  ::kill(server->pid(), signal);
  common::ProcessResult r = Finish(*server, 30s);
  server.reset();
  if (signal == SIGKILL) return r.signal == SIGKILL;
  EXPECT_EQ(r.exit_code, 0) << "server end: " << common::ExitError(r).message();
  return r.exit_code == 0;
}

// Runs a second, short-lived server program in the same directory, so that it finds the same data.
// Returns an empty string when no token was printed.
std::string E2E::Enroll(const std::string& host) {
  auto r = common::RunCollect({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(),
                               kBin + "/ambervane-server", "-enroll", host},
                              {}, stop.WithTimeout(60s));
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  static const std::regex kToken(R"(agent token: ([0-9a-f]+))");
  std::smatch m;
  std::string out = r ? r->out : "";
  EXPECT_TRUE(std::regex_search(out, m, kToken)) << out;
  return m.size() > 1 ? std::string(m[1]) : "";
}

// Writes the port and the pin as they are now, so it must follow StartServer and be called again
// when either changes.
void E2E::WriteAgentConfig(const std::string& host, const std::string& token,
                           const std::vector<AgentRepo>& repos) {
  std::ostringstream y;
  y << "server_url: https://127.0.0.1:" << port << "\n"
    << "server_pin: \"" << pin << "\"\n"
    << "token: " << token << "\n"
    << "host_name: " << host << "\n"
    << "auto_discover: false\n"
    << "repos:\n";
  for (const AgentRepo& r : repos) {
    y << "  - name: " << r.name << "\n    repo: \"" << r.repo.string() << "\"\n";
    if (!r.password_file.empty())
      y << "    password_file: \"" << r.password_file.string() << "\"\n";
    if (!r.password_command.empty())
      y << "    password_command: \"" << r.password_command << "\"\n";
    if (!r.restore_test_path.empty()) {
      y << "    restore_test_path: \"" << r.restore_test_path << "\"\n";
    }
    y << "    env:\n      - \"RESTIC_CACHE_DIR=" << (dir / "cache").string() << "\"\n";
  }
  WriteFile(dir / "agent.yaml", y.str());
}

// The wrapper's words go before the agent's command. The pid kept is then the wrapper's, and
// StopAgent signals that one.
void E2E::StartAgent(const std::vector<std::string>& wrapper) {
  const std::string log =
      ++agentStarts_ == 1 ? "agent.log" : "agent." + std::to_string(agentStarts_) + ".log";
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {kBin + "/ambervane-agent", "-config", "agent.yaml"});
  agent = spawn(log, std::move(argv));
}

bool E2E::StopAgent() {
  if (!agent) return false;
  ::kill(agent->pid(), SIGTERM);
  common::ProcessResult r = Finish(*agent, 60s);
  agent.reset();
  EXPECT_EQ(r.exit_code, 0) << "agent end: " << common::ExitError(r).message();
  return r.exit_code == 0;
}

void E2E::KillAgent() {
  if (!agent) return;
  // Collected first: once the agent is gone its children belong to another parent.
  std::vector<pid_t> tree = Descendants(agent->pid());
  ::kill(agent->pid(), SIGKILL);
  // One by one, because a child may have a process group of its own that a group kill would miss.
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  Finish(*agent, 30s);
  agent.reset();
}

// Gives a row as "1|0" and a newline. Updates go through here too and return an empty string. The
// 5000 ms let a query wait for the server's lock instead of failing at once.
std::string E2E::Query(const std::string& sql) {
  SQLite::Database db((dir / "data/ambervane.db").string(), SQLite::OPEN_READWRITE, 5000);
  SQLite::Statement q(db, sql);
  std::string out;
  while (q.executeStep()) {
    for (int i = 0; i < q.getColumnCount(); ++i) {
      out += (i ? "|" : "") + q.getColumn(i).getString();
    }
    out += "\n";
  }
  return out;
}

int64_t E2E::Count(const std::string& sql) {
  std::string n = Query(sql);
  // stoll stops at the newline, so "2\n" gives 2; a query without rows counts as 0.
  return n.empty() ? 0 : std::stoll(n);
}

bool E2E::WaitUntil(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(250ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return ok();
}

// Looks for a part of the result, so "1" is also found in "10" or "0|1".
bool E2E::WaitFor(const std::string& sql, const std::string& want, std::chrono::seconds limit) {
  return WaitUntil([&] { return Query(sql).find(want) != std::string::npos; }, limit);
}

// True once the host's stored state is a JSON object without a "run" key. No host, no state yet or
// unreadable text all give false, so a polling caller just tries again.
bool E2E::RunOver(const std::string& host) {
  SQLite::Database db((dir / "data/ambervane.db").string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement q(db, "SELECT brain_json FROM host WHERE name = ?");
  q.bind(1, host);
  if (!q.executeStep() || q.getColumn(0).isNull()) return false;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(q.getColumn(0).getString(), ec);
  return !ec && v.is_object() && !v.as_object().contains("run");
}

std::string E2E::Results(const std::string& host, const std::string& repo) {
  SQLite::Database db((dir / "data/ambervane.db").string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement q(db,
                      "SELECT c.kind, c.status, c.detail FROM check_result c "
                      "JOIN repository r ON r.id = c.repo_id JOIN host h ON h.id = r.host_id "
                      "WHERE h.name = ? AND r.name = ? ORDER BY c.id");
  q.bind(1, host);
  q.bind(2, repo);
  std::string out;
  while (q.executeStep()) {
    out += q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" +
           q.getColumn(2).getString() + "\n";
  }
  return out;
}

// The pointer leads into the given value, which must outlive it. Null when no repository has the
// name.
const boost::json::value* RepoNamed(const boost::json::value& host, std::string_view name) {
  for (const auto& repo : host.at("Repos").as_array()) {
    if (repo.at("Name").as_string() == name) return &repo;
  }
  return nullptr;
}

// With -k curl accepts the server's own certificate. An HTTP error status does not make curl fail,
// so only the parsing can object to such a body. JSON null stands for a failure.
boost::json::value E2E::GetJSON(const std::string& path) {
  auto r = common::RunCollect(
      {"curl", "-sSk", "--max-time", "30", "https://127.0.0.1:" + std::to_string(port) + path}, {},
      stop.WithTimeout(60s));
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  if (!r || !r->ok()) return nullptr;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r->out, ec);
  EXPECT_FALSE(ec) << r->out;
  return v;
}

std::string E2E::RepoColumn(const std::string& host, const std::string& repo,
                            const std::string& column) {
  static const std::set<std::string> kColumns = {"snapshots_json", "dumps_json", "health_json",
                                                 "brain_json", "job_json"};
  // A column name cannot be bound as a parameter and becomes part of the SQL text, so only the
  // listed ones are let through.
  if (!kColumns.contains(column)) {
    ADD_FAILURE() << "unknown column " << column;
    return "";
  }
  SQLite::Database db((dir / "data/ambervane.db").string(), SQLite::OPEN_READONLY, 5000);
  // The snapshot list has a table of its own.
  const std::string source = column == "snapshots_json" ? "s." : "r.";
  // The left join keeps a repository that has no stored snapshot list yet; an inner join would
  // hide its other columns too.
  SQLite::Statement q(db, "SELECT " + source + column +
                              " FROM repository r JOIN host h ON h.id = r.host_id "
                              "LEFT JOIN repository_snapshots s ON s.repo_id = r.id "
                              "WHERE h.name = ? AND r.name = ?");
  q.bind(1, host);
  q.bind(2, repo);
  return q.executeStep() ? q.getColumn(0).getString() : "";
}

std::string E2E::Logs() {
  std::string out;
  for (const std::string& log : logs_) {
    std::string text = ReadFile(dir / log);
    // Keeps the end of a long log: of 10000 bytes, the last 6000.
    if (text.size() > 6000) text = "…" + text.substr(text.size() - 6000);
    out += "---- " + log + "\n" + text;
  }
  return out;
}

}  // namespace ambervane::e2e
