// Restic error explanations, judged on error output captured from restic 0.14 itself.
#include "server/view/restic_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/paths.h"
#include "testutil/temp_dir.h"

namespace ambervane::view {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The captured runs by case name ("== name" headings; "#" lines are comments).
const std::map<std::string, Lines>& captured() {
  // Parsed once, on first use, and kept for the life of the program, so the references handed out
  // by run() stay valid across tests.
  static const std::map<std::string, Lines> runs = [] {
    std::map<std::string, Lines> out;
    std::istringstream in(testing::ReadFile(fs::path(ambervane::testing::SourceDir()) /
                                            "tests/fixtures/restic/errors_0.14.txt"));
    std::string line;
    // Null until the first heading, so any text before it is dropped.
    Lines* current = nullptr;
    while (std::getline(in, line)) {
      // Tested before the headings and the contents, so a line beginning with "#" is skipped
      // inside a captured run too.
      if (line.starts_with("#")) continue;
      if (line.starts_with("== ")) {
        // substr(3) cuts off "== ". The operator creates the entry even if no output follows, and
        // the pointer survives later insertions because std::map does not move its elements.
        current = &out[line.substr(3)];
      } else if (current != nullptr) {
        // Lines are kept as they were read, blank ones included, since the tests compare whole
        // lines and pick them by position with front() and back().
        current->push_back(line);
      }
    }
    return out;
  }();
  return runs;
}

// A name that is not in the fixture throws, so a misspelt case fails its test instead of being
// judged on empty output.
const Lines& run(const std::string& name) {
  const auto it = captured().find(name);
  if (it == captured().end()) throw std::runtime_error("no captured run " + name);
  return it->second;
}

// Folds the Minor flag into the text, so a single vector comparison checks wording, order and flag
// together.
std::vector<std::string> shorts(const std::vector<ErrExplain>& list) {
  std::vector<std::string> out;
  for (const ErrExplain& e : list) out.push_back(e.Short + (e.Minor ? " (minor)" : ""));
  return out;
}

TEST(ResticErrors, EachCapturedRunIsExplained) {
  struct Case {
    std::string run;
    std::vector<std::string> shorts;  // in result order
    std::string main;                 // mainError
    std::string todo;                 // CardFix().Fix
  };
  // Shared by the three lock cases. Their main error differs: it quotes the PID when the output
  // gives one and leaves it out for the unreadable lock.
  const std::string locked = "repository was locked by another restic process";
  const std::string lockTodo = "add `--retry-lock 30m` to the restic commands of the backup job";
  const std::string unreachable = "the backup storage could not be reached over the network";
  const Case cases[] = {
      {"locked exclusively",
       {locked},
       "the repository was busy: another restic process (PID 10310) held its lock when the "
       "backup started",
       lockTodo},
      {"locked",
       {locked},
       "the repository was busy: another restic process (PID 10690) held its lock when the "
       "backup started",
       lockTodo},
      {"lock unreadable",
       {locked},
       "the repository was busy: another restic process held its lock when the backup started",
       lockTodo},
      {"wrong password",
       {"wrong repository password"},
       "restic could not open the repository: the password is wrong",
       "check the password the backup job uses"},
      {"disk full", {"disk is full"}, "the disk is full", "free space on the backup disk"},
      {"no repository",
       {"repository not found at this path"},
       "restic found no repository at this path — the backup disk may not be mounted, or the "
       "path is wrong",
       "check the backup disk is mounted and the path is right"},
      {"unreadable file",
       {"permission denied", "some files could not be read"},
       "restic was not allowed to read or write a file (permission denied)",
       "run the job as root, or fix the file permissions"},
      // The first line names the refused connection; the second still says no repository.
      {"server down at start",
       {"backup storage unreachable", "repository not found at this path"},
       unreachable,
       "check the storage server is up and reachable"},
      {"unknown host",
       {"backup storage unreachable", "repository not found at this path"},
       unreachable,
       "check the storage server is up and reachable"},
      {"server down mid-backup",
       {"backup storage unreachable"},
       unreachable,
       "check the storage server is up and reachable"},
      {"no home",
       {"restic ran without its cache (minor)"},
       "restic ran without its cache because the job has no HOME set — backups are slower, but "
       "this is not why it failed",
       ""},
      {"no home then unknown line",
       {"restic ran without its cache (minor)"},
       "cannot dump file: path \"/nothere\" not found in snapshot",
       ""},
  };
  // The trace adds the run's name to each failure message, as the expectations in the loop do not
  // name the case themselves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const Lines& lines = run(c.run);
    EXPECT_EQ(shorts(ExplainErrors(lines)), c.shorts);
    EXPECT_EQ(mainError(lines), c.main);
    const CardFixLine card = CardFix(lines);
    EXPECT_EQ(card.Fix, c.todo);
    // The card carries either a fix or a raw message. When there is no short fix, Raw falls back
    // to the main error, which is an explanation for "no home" and the unchanged restic line for
    // the unknown one.
    EXPECT_EQ(card.Raw, c.todo.empty() ? c.main : "");
  }
}

TEST(ResticErrors, ExplanationKeepsTheLineAndTheWholeEntry) {
  const std::vector<ErrExplain> e = ExplainErrors(run("wrong password"));
  // The checks below index the first element, so the test must stop if the list is empty.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Raw, "Fatal: wrong password or no key found");
  EXPECT_EQ(e[0].Fix,
            "Check the password the job uses (`RESTIC_PASSWORD` or `RESTIC_PASSWORD_FILE` / "
            "`--password-file`).");
  EXPECT_FALSE(e[0].Minor);

  const std::vector<ErrExplain> cache = ExplainErrors(run("no home"));
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache[0].Minor);
  EXPECT_EQ(cache[0].Todo, "");
  EXPECT_EQ(cache[0].Fix,
            "Add `Environment=HOME=/root` to the systemd unit (or `HOME=/root` at the top of the "
            "crontab), or pass `--cache-dir /var/cache/restic`.");
}

TEST(ResticErrors, RepeatedProblemIsExplainedOnce) {
  const std::string line = run("wrong password").front();
  // The same line given twice, as when restic repeats an error, must not produce two entries.
  EXPECT_EQ(ExplainErrors({line, line}).size(), 1u);
  // Both lock patterns share one fix: a PID line and a plain lock line give one explanation.
  const Lines both = {run("locked").front(), run("lock unreadable").back()};
  const std::vector<ErrExplain> e = ExplainErrors(both);
  ASSERT_EQ(e.size(), 1u);
  // The first matching line is the one kept as Raw; the later lock line is dropped with its
  // duplicate explanation.
  EXPECT_EQ(e[0].Raw, both[0]);
}

TEST(ResticErrors, SideIssueComesAfterTheCauseAndNeverNamesTheFailure) {
  // These fixtures are picked by position: the cache notice opens both "no home" runs, and the
  // unexplained line closes the second.
  const std::string cache = run("no home").front();
  const std::string unknown = run("no home then unknown line").back();
  const std::string password = run("wrong password").front();

  // The cache line comes first in the input, so the expected order shows that minor entries are
  // moved behind real causes and not left in input order.
  EXPECT_EQ(shorts(ExplainErrors({cache, password})),
            (std::vector<std::string>{"wrong repository password",
                                      "restic ran without its cache (minor)"}));
  EXPECT_EQ(mainError({cache, password}),
            "restic could not open the repository: the password is wrong");
  // An unexplained line before or after the side issue is the main error.
  EXPECT_EQ(mainError({unknown, cache}), unknown);
  EXPECT_EQ(mainError({cache, unknown}), unknown);
  // An unexplained line has no fix to offer, so the card shows it raw and does not borrow the
  // advice for the cache.
  EXPECT_EQ(CardFix({unknown, cache}).Raw, unknown);
  EXPECT_EQ(CardFix({unknown, cache}).Fix, "");
}

TEST(ResticErrors, NothingToExplain) {
  EXPECT_TRUE(ExplainErrors({}).empty());
  EXPECT_EQ(mainError({}), "");
  EXPECT_EQ(CardFix({}).Fix, "");
  EXPECT_EQ(CardFix({}).Raw, "");

  // With several unexplained lines the first one is the main error, and the card repeats it word
  // for word.
  const Lines unknown = {"cannot dump file: path \"/nothere\" not found in snapshot", "second"};
  EXPECT_TRUE(ExplainErrors(unknown).empty());
  EXPECT_EQ(mainError(unknown), unknown[0]);
  EXPECT_EQ(CardFix(unknown).Raw, unknown[0]);
}

TEST(ResticErrors, PatternsIgnoreCase) {
  EXPECT_EQ(mainError({"FATAL: WRONG PASSWORD OR NO KEY FOUND"}),
            "restic could not open the repository: the password is wrong");
}

}  // namespace
}  // namespace ambervane::view
