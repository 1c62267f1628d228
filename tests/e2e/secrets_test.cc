// Credentials in a repository's URL stay on the host: the real agent finds a REST repository
// through a cron entry that names it with a user and password, checks it end to end, and
// nothing it logs or reports, and nothing the server stores, holds the password.
#include <fmt/format.h>

#include <random>

#include "e2e/e2e_fixture.h"
#include "testutil/rest_server.h"

namespace ambervane::e2e {
namespace {

// Every file of `root` (logs, the database and its write-ahead log) that holds `secret`.
std::vector<std::string> FilesHolding(const fs::path& root, const std::string& secret) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && ReadFile(e.path()).find(secret) != std::string::npos) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

class Secrets : public E2E {};

TEST_F(Secrets, APasswordInARestURLNeverLeavesTheHost) {
  // The agent reads the test's crontab through a mount namespace of its own, where the test's
  // directory covers /var/spool; the machine's own files stay untouched.
  auto unshare = common::RunCollect({"unshare", "--mount", "true"}, {}, stop.WithTimeout(10s));
  if (!unshare || !unshare->ok()) {
    GTEST_SKIP() << "mount namespaces are not available: "
                 << (unshare ? unshare->err : unshare.error().message());
  }
  const std::string secret = fmt::format("pw{:08x}", std::random_device()());

  WriteFile(dir / "src/notes.txt", "hello\n");
  const fs::path served = dir / "served";
  ASSERT_TRUE(InitRepo(served / "r"));
  ASSERT_TRUE(Backup(served / "r", dir / "src"));
  ambervane::testing::RestServer rest(served, "backup", secret);
  const std::string location = rest.Location("r");
  // restic run straight from cron: the command is the job's unit.
  WriteFile(dir / "spool/cron/crontabs/root",
            "0 3 * * * restic -r " + location + " --password-file " + password.string() +
                " backup " + (dir / "src").string() + " >> /var/log/backup.log 2>&1\n");

  StartServer();
  const std::string token = Enroll("e2e-secrets");
  WriteFile(dir / "agent.yaml", fmt::format("server_url: https://127.0.0.1:{}\n"
                                            "server_pin: \"{}\"\n"
                                            "token: {}\n"
                                            "host_name: e2e-secrets\n",
                                            port, pin, token));
  StartAgent({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind \"$0\" /var/spool && exec \"$@\"", (dir / "spool").string(), "env",
              "XDG_CACHE_HOME=" + (dir / "xdg").string()});

  // The discovered repository is listed through the REST server; then an operator's check
  // now restores a file out of it.
  ASSERT_TRUE(WaitFor("SELECT kind || '|' || status FROM check_result", "metadata|ok", 120s))
      << Logs();
  Query("UPDATE host SET pending_restore_test = 1 WHERE name = 'e2e-secrets'");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Results("e2e-secrets", "r").find("restore_test|ok|") != std::string::npos &&
               RunOver("e2e-secrets");
      },
      120s))
      << Results("e2e-secrets", "r") << Logs();
  EXPECT_EQ(Query("SELECT name FROM repository"), "r\n");
  // The job finder found the cron entry and reported its command, masked.
  EXPECT_NE(RepoColumn("e2e-secrets", "r", "job_json").find("rest:http://backup:***@127.0.0.1"),
            std::string::npos)
      << RepoColumn("e2e-secrets", "r", "job_json");
  EXPECT_TRUE(StopAgent());

  // Everything the agent logged and everything the server stored, in every file.
  EXPECT_TRUE(FilesHolding(dir, secret).size() == 1 &&
              FilesHolding(dir, secret).front() == (dir / "spool/cron/crontabs/root").string())
      << fmt::format("{}", fmt::join(FilesHolding(dir, secret), "\n"));
}

}  // namespace
}  // namespace ambervane::e2e
