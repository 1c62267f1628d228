/*
 * Checks a small command-line parser by running argument lists through one sample flag set and
 * comparing the stored values, the error texts and the usage text. The values are read back from
 * the same set that parsed the arguments, so the table tests build a new set for each case. A help
 * request counts as a successful parse and has to be asked about separately.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace ambervane::common {
namespace {

FlagSet ServerLikeFlags() {
  FlagSet f("prog");
  f.String("config", "configs/server.yaml", "path to server config");
  f.String("addr", "", "listen address override");
  f.Switch("version", "print the version and exit");
  return f;
}

TEST(FlagSet, AcceptsEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    std::string config, addr;
    bool version;
  };
  // A string flag takes its value after = or from the next argument, even when that argument is
  // empty. A switch takes a value only after =, so a bare -version means true. One dash and two
  // are equivalent.
  const Case cases[] = {
      {{}, "configs/server.yaml", "", false},
      {{"-config", "a.yaml"}, "a.yaml", "", false},
      {{"--config", "a.yaml"}, "a.yaml", "", false},
      {{"-config=a.yaml"}, "a.yaml", "", false},
      {{"--addr=:8443", "-version"}, "configs/server.yaml", ":8443", true},
      {{"-version=false"}, "configs/server.yaml", "", false},
      {{"--version"}, "configs/server.yaml", "", true},
      {{"-addr", ""}, "configs/server.yaml", "", false},
      {{"-addr="}, "configs/server.yaml", "", false},
      // Flags end at the first non-flag argument.
      {{"stray", "-version"}, "configs/server.yaml", "", false},
  };
  for (const Case& c : cases) {
    // Parse stores its results in the set, so reusing one would carry values from one case into
    // the next.
    FlagSet f = ServerLikeFlags();
    ASSERT_TRUE(f.Parse(c.args)) << testing::PrintToString(c.args);
    EXPECT_EQ(f.Get("config"), c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(f.Get("addr"), c.addr) << testing::PrintToString(c.args);
    // IsSet reports the switch's value, not whether it was written: -version=false gives false.
    EXPECT_EQ(f.IsSet("version"), c.version) << testing::PrintToString(c.args);
  }
}

TEST(FlagSet, RejectsUnknownAndIncompleteFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // -config fails here because it is the last argument and nothing follows to serve as its value.
  // Messages are compared in full, and they name the flag with a single dash.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
  };
  for (const Case& c : cases) {
    FlagSet f = ServerLikeFlags();
    auto s = f.Parse(c.args);
    // Stops the test on an unexpected success, before error() is read.
    ASSERT_FALSE(s) << testing::PrintToString(c.args);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(FlagSet, HelpIsARequestNotAnError) {
  for (std::string h : {"-h", "--h", "-help", "--help"}) {
    FlagSet f = ServerLikeFlags();
    ASSERT_TRUE(f.Parse({h}));
    EXPECT_TRUE(f.HelpRequested()) << h;
  }
}

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  // Flags come out by name, so addr precedes config although it was declared later. An empty
  // default is left out, and a switch shows no type word.
  EXPECT_EQ(ServerLikeFlags().Usage(),
            "Usage of prog:\n"
            "  -addr string\n"
            "    \tlisten address override\n"
            "  -config string\n"
            "    \tpath to server config (default \"configs/server.yaml\")\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

}  // namespace
}  // namespace ambervane::common
