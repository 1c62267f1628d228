// The agent files the build places beside the server for hosts to download: stripped, static
// for every CPU served, and the arm64 one doing real work under qemu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/version.h"
#include "e2e/e2e_fixture.h"

namespace ambervane::e2e {
namespace {

constexpr uint16_t kMachineX86_64 = 62;
constexpr uint16_t kMachineAArch64 = 183;

// What an ELF file says of itself: its CPU, whether it asks for a dynamic loader, and whether
// it still carries a symbol table or debug information.
struct ElfFacts {
  bool valid = false;
  uint16_t machine = 0;
  bool dynamic = false;
  bool symbols = false;
};

template <class T>
T At(const std::string& bytes, size_t offset) {
  T v{};
  if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

ElfFacts Inspect(const std::string& elf) {
  ElfFacts f;
  // 64-bit little-endian ELF only: the two CPUs served.
  if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0 || elf[4] != 2 || elf[5] != 1) {
    return f;
  }
  f.valid = true;
  f.machine = At<uint16_t>(elf, 18);
  const auto phoff = At<uint64_t>(elf, 32);
  const auto shoff = At<uint64_t>(elf, 40);
  const auto phentsize = At<uint16_t>(elf, 54), phnum = At<uint16_t>(elf, 56);
  const auto shentsize = At<uint16_t>(elf, 58), shnum = At<uint16_t>(elf, 60);
  const auto shstrndx = At<uint16_t>(elf, 62);
  for (size_t i = 0; i < phnum; ++i) {
    f.dynamic |= At<uint32_t>(elf, phoff + i * phentsize) == 3;  // PT_INTERP
  }
  const uint64_t names = At<uint64_t>(elf, shoff + shstrndx * shentsize + 24);
  for (size_t i = 0; i < shnum; ++i) {
    const size_t sh = shoff + i * shentsize;
    const std::string name(elf.c_str() + std::min<size_t>(names + At<uint32_t>(elf, sh),
                                                          elf.size()));
    f.symbols |= At<uint32_t>(elf, sh + 4) == 2 || name.starts_with(".debug");  // SHT_SYMTAB
  }
  return f;
}

class Distribution : public E2E {};

TEST_F(Distribution, AgentFilesAreStrippedAndStatic) {
  struct Case {
    std::string platform;
    uint16_t machine;
  };
  for (const Case& c : {Case{"linux-amd64", kMachineX86_64}, Case{"linux-arm64", kMachineAArch64}}) {
    const fs::path file = Bin() + "/ambervane-agent-" + c.platform;
    if (c.platform == "linux-arm64" && !fs::exists(file)) continue;  // see Arm64.* below
    ElfFacts f = Inspect(ReadFile(file));
    ASSERT_TRUE(f.valid) << file;
    EXPECT_EQ(f.machine, c.machine) << file;
    EXPECT_FALSE(f.symbols) << file << " carries symbols or debug information";
#if !defined(__SANITIZE_ADDRESS__)
    // Sanitizer runtimes cannot be linked statically; the shipped build's agents are static.
    EXPECT_FALSE(f.dynamic) << file << " needs a dynamic loader";
#endif
  }
}

// The arm64 agent exists where the build was asked for it (scripts/test's shipped build).
class Arm64 : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (!fs::exists(program)) {
      GTEST_SKIP() << program << " not built (configure with -DAMBERVANE_ARM64_AGENT=ON)";
    }
  }
  const std::string program = Bin() + "/ambervane-agent-linux-arm64";
};

TEST_F(Arm64, RunsUnderQemu) {
  auto r = common::RunCollect({"qemu-aarch64-static", program, "-version"}, {},
                              stop.WithTimeout(60s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, std::string(common::kVersion) + "\n");
}

TEST_F(Arm64, ChecksARealRepository) {
  fs::create_directories(dir / "src");
  WriteFile(dir / "src/app.conf", std::string(2048, 'b'));
  ASSERT_TRUE(InitRepo(dir / "repo"));
  ASSERT_TRUE(Backup(dir / "repo", dir / "src"));
  StartServer();
  WriteAgentConfig("arm-01", Enroll("arm-01"),
                   {{.name = "main", .repo = dir / "repo", .password_file = password}});
  agent = spawn("agent.log", {"qemu-aarch64-static", program, "-config", "agent.yaml"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string r = Query("SELECT kind || ':' || status FROM check_result");
        return r.find("metadata:ok") != std::string::npos && RunOver("arm-01");
      },
      180s))
      << Results("arm-01", "main") << Logs();
  EXPECT_EQ(Query("SELECT agent_version FROM host WHERE name = 'arm-01'"),
            std::string(common::kVersion) + "\n");
  EXPECT_TRUE(StopAgent());
}

}  // namespace
}  // namespace ambervane::e2e
