#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace ambervane::common {
namespace {

using std::chrono::milliseconds;

class ProcessTest : public ::testing::Test {
 protected:
  // Orphaned grandchildren become our children, so a test can reap them and then see
  // whether their process group is really gone.
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

// True when no process of the group is left, after reaping the group's zombies that were
// handed to us. Polls for a few seconds: the kernel delivers SIGKILL asynchronously.
bool GroupGone(pid_t pgid) {
  // 500 rounds with 10 ms pauses give the group about five seconds to disappear.
  for (int i = 0; i < 500; ++i) {
    int status;
    // A negative pid selects every child in that group. Zombies still count as group members, so
    // without reaping them the probe below would keep finding the group.
    while (waitpid(-pgid, &status, WNOHANG) > 0) {
    }
    // Signal 0 delivers nothing and only checks that a target exists. ESRCH alone proves the group
    // is empty; any other outcome means another round.
    if (kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

ProcessSpec Sh(std::string script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  return spec;
}

TEST_F(ProcessTest, EndStates) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string error;
  };
  // $$ is the shell's own pid, so the script kills itself. A death by signal is reported with exit
  // code -1 and the signal number, a normal exit with signal 0.
  const Case cases[] = {
      {"true", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: Terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A non-zero exit is still a successful RunCollect. The caller has to look at ok() or turn the
    // result into an error with ExitError.
    auto r = RunCollect(Sh(c.script), Cancel());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->ok(), c.exit_code == 0);
    EXPECT_EQ(ExitError(*r).message(), c.error);
  }
}

TEST_F(ProcessTest, CollectsBothStreamsAndTakesArgumentsLiterally) {
  // With sh -c, the argument after the script becomes $0 and the next one $1. Had the text passed
  // through another round of shell parsing, $(id) and the backquotes would have been executed.
  auto r = RunCollect({"/bin/sh", "-c", "printf '%s' \"$1\"; echo oops >&2", "sh", "$(id); `x` *"},
                      {}, Cancel());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "$(id); `x` *");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_FALSE(r->out_truncated);
}

TEST_F(ProcessTest, StandardInputIsEmpty) {
  // cat copies its input until end of file, so it returns at once with no output only if standard
  // input is already at its end.
  auto r = RunCollect({"cat"}, {}, Cancel());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ProcessTest, MissingProgramFailsToStart) {
  // A program that can't be found is an error from the call itself, not a result with an exit
  // code. An empty argument list fails the same way.
  auto r = RunCollect({"ambervane-no-such-program"}, {}, Cancel());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("start ambervane-no-such-program"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(RunCollect({}, {}, Cancel()));
}

TEST_F(ProcessTest, AlreadyStoppedCancelStartsNothing) {
  Cancel cancel;
  cancel.RequestStop();
  auto r = RunCollect({"true"}, {}, cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
}

TEST_F(ProcessTest, MergeEnvKeepsLastValueOfEachName) {
  struct Case {
    std::vector<std::string> base, extra, want;
  };
  // An override keeps the position of the name it replaces: A=9 stays ahead of B=2. The name ends
  // at the first equals sign, so A=a=b sets A to "a=b". Entries without an equals sign are
  // dropped, while B= stays as an empty value.
  const Case cases[] = {
      {{"A=1", "B=2"}, {"C=3"}, {"A=1", "B=2", "C=3"}},
      {{"A=1", "B=2"}, {"A=9"}, {"A=9", "B=2"}},
      {{"A=1"}, {"B=x", "B=y", "B="}, {"A=1", "B="}},
      {{"A=1", "JUNK"}, {"NOEQUALS", "A=a=b"}, {"A=a=b"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    EXPECT_EQ(MergeEnv(c.base, c.extra), c.want);
  }
}

TEST_F(ProcessTest, ExtraEnvironmentOverridesOwnAndLastWins) {
  // These change the test process's own environment, which the child is expected to inherit.
  ASSERT_EQ(setenv("AMBERVANE_PT_OWN", "own", 1), 0);
  ASSERT_EQ(setenv("AMBERVANE_PT_KEEP", "kept", 1), 0);
  auto r = RunCollect(
      {"/bin/sh", "-c", "echo $AMBERVANE_PT_OWN $AMBERVANE_PT_KEEP $AMBERVANE_PT_NEW"},
      {"AMBERVANE_PT_OWN=extra", "AMBERVANE_PT_NEW=first", "AMBERVANE_PT_NEW=last"}, Cancel());
  // Cleaned up before the assertion, because a failed ASSERT returns at once and would leave the
  // variables set for later tests.
  unsetenv("AMBERVANE_PT_OWN");
  unsetenv("AMBERVANE_PT_KEEP");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "extra kept last\n");
}

TEST_F(ProcessTest, OutputLimits) {
  // 200000 bytes on each stream.
  ProcessSpec spec =
      Sh("head -c 200000 /dev/zero | tr '\\0' a; head -c 199999 /dev/zero | "
         "tr '\\0' b >&2; echo z >&2");
  // The two limits keep opposite ends: standard output keeps its first 5000 bytes, standard error
  // its last 1000, here 998 b's plus "z\n". Passing a limit only sets the truncated flag, and the
  // run still ends with exit code 0.
  spec.err_limit = 1000;
  auto r = RunCollect(spec, Cancel(), 5000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, std::string(5000, 'a'));
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, std::string(998, 'b') + "z\n");
  EXPECT_TRUE(r->err_truncated);
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ProcessTest, GrandchildHoldingOutputDoesNotHoldUsBeyondTheDelay) {
  // The shell exits right after the echo, but the background sleep inherits its output pipe, so
  // end of file would not come for 60 seconds. wait_delay limits that wait to 300 ms.
  ProcessSpec spec = Sh("sleep 60 & echo done");
  spec.wait_delay = milliseconds(300);
  auto proc = Process::Start(spec, Cancel());
  ASSERT_TRUE(proc) << proc.error().message();
  std::string out;
  char buf[256];
  for (;;) {
    auto n = (*proc)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  auto r = (*proc)->Wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(r->exit_code, 0);
  // Giving up on the streams also kills what held them.
  EXPECT_TRUE(GroupGone((*proc)->pid()));
}

TEST_F(ProcessTest, DeadlineKillsTheWholeGroup) {
  Cancel cancel = Cancel().WithTimeout(milliseconds(200));
  // The final wait keeps the shell alive beside both sleeps, so the deadline finds three processes
  // to kill.
  auto proc = Process::Start(Sh("sleep 60 & sleep 60 & echo started; wait"), cancel);
  ASSERT_TRUE(proc) << proc.error().message();
  char buf[64];
  Result<size_t> n;
  // The loop ends on an error or on a zero-byte read, and the assertion below accepts only the
  // error: a deadline must not look like normal end of output.
  while ((n = (*proc)->Read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kDeadline)) << n.error().message();
  auto r = (*proc)->Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
  EXPECT_TRUE(GroupGone((*proc)->pid()));
}

TEST_F(ProcessTest, StopFromAnotherThreadKillsTheGroupAndKeepsStderr) {
  Cancel cancel;
  ProcessSpec spec = Sh("echo warming up >&2; echo ready; sleep 60 & sleep 60");
  auto proc = Process::Start(spec, cancel);
  ASSERT_TRUE(proc) << proc.error().message();
  // The child's pid is also its process group id, which GroupGone relies on.
  pid_t pgid = (*proc)->pid();
  char buf[64];
  auto ready = (*proc)->Read(buf);  // by now standard error holds its line
  ASSERT_TRUE(ready && *ready > 0);
  // The stop comes from a second thread because RunCollect below blocks this one until the token
  // fires.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.RequestStop();
  });
  auto r = RunCollect(spec, cancel);  // a second run under the same token dies too
  auto n = (*proc)->Read(buf);
  // Joined ahead of the assertions: returning early with a joinable std::thread would terminate
  // the test program.
  stopper.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kCancelled));
  auto w = (*proc)->Wait();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrorKind::kCancelled));
  EXPECT_EQ((*proc)->Stderr(), "warming up\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
  EXPECT_TRUE(GroupGone(pgid));
}

TEST_F(ProcessTest, DestroyingARunningProcessKillsIt) {
  // Kept outside the block, since the process object is destroyed at its end and can't be asked
  // for the pid afterwards.
  pid_t pgid;
  {
    auto proc = Process::Start(Sh("sleep 60 & sleep 60"), Cancel());
    ASSERT_TRUE(proc) << proc.error().message();
    pgid = (*proc)->pid();
  }
  EXPECT_TRUE(GroupGone(pgid));
}

TEST_F(ProcessTest, SinkErrorStopsTheProgram) {
  int calls = 0;
  // yes prints forever, so RunStream can return only if the sink's failure stops the program. The
  // sink's own error comes back unchanged, and it isn't called again.
  auto r = RunStream(ProcessSpec{.argv = {"yes"}, .extra_env = {}}, Cancel(),
                     [&](std::string_view) -> Status {
                       ++calls;
                       return Fail("sink full");
                     });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sink full");
  EXPECT_EQ(calls, 1);
}

TEST_F(ProcessTest, LineReaderSplitsLines) {
  struct Case {
    std::string script;
    size_t buffer, max_line;
    std::vector<std::string> lines;
    bool fails;
  };
  // A 2-byte buffer forces "bb" and "ccc" to be assembled from several reads. Empty lines are
  // kept, and a last line without a newline still counts. In the last case the 16-character line
  // exceeds the limit of 10, but "short" has been delivered before the failure.
  const Case cases[] = {
      {"printf 'a\\nbb\\n\\nccc'", 2, 100, {"a", "bb", "", "ccc"}, false},
      {"printf 'a\\nbb\\n'", 1024, 100, {"a", "bb"}, false},
      {"printf ''", 16, 100, {}, false},
      {"printf 'short\\n0123456789abcdef\\n'", 4, 10, {"short"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto proc = Process::Start(Sh(c.script), Cancel());
    ASSERT_TRUE(proc) << proc.error().message();
    LineReader reader(**proc, c.buffer, c.max_line);
    std::vector<std::string> lines;
    std::string line;
    bool failed = false;
    for (;;) {
      // Next has three outcomes: an error, false at the end of output, or true with the line
      // filled in.
      auto more = reader.Next(line);
      if (!more) {
        failed = true;
        break;
      }
      if (!*more) break;
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(failed, c.fails);
    EXPECT_TRUE((*proc)->Wait());
  }
}

}  // namespace
}  // namespace ambervane::common
