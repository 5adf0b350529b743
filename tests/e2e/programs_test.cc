// What every program does with bad input: usage errors exit 2 without
// running, failed runs exit 1 with "Error: ...", nothing aborts; and the
// profile tool reads snapshots exactly as the benchmark does.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace tessel::e2e {
namespace {

const std::string kMinimal =
    "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 7, \"transfers\": ["
    "{\"source\": 0, \"source_addresses\": [4096], \"destinations\": [{\"tile\": 1, \"address\": "
    "8192}], \"words\": 16, \"width\": \"Word32\"}]}]}\n";

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

TEST(Programs, VersionNamesTheProgramAndTheProjectVersion) {
  EXPECT_EQ(run_bench({"--version"}).out, "tessel-tests 0.1.0\n");
  EXPECT_EQ(run_profile({"--version"}).out, "exchange_schedule_profile 0.1.0\n");
  EXPECT_EQ(run_generator({"--version"}).out, "exchange_snapshot_gen 0.1.0\n");
}

TEST(Programs, UsageErrorsExitTwoBeforeDoingAnything) {
  const std::string snap = write_temp("usage.json", kMinimal);
  const std::string out = write_temp("never-written.json", "untouched");
  using Runner = RunResult (*)(const std::vector<std::string>&);
  struct Case {
    Runner run;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {run_profile, {}},
      {run_profile, {snap, "--iterations", "-1"}},
      {run_profile, {snap, "--iterations", "0x10"}},
      {run_profile, {snap, "--iterations", "18446744073709551616"}},
      {run_profile, {snap, "--warmup", "-1"}},
      {run_profile, {snap, "--unknown"}},
      {run_generator, {}},
      {run_generator, {"-o", out, "--tiles", "0x10"}},
      {run_generator, {"-o", out, "--tiles", "0"}},
      {run_generator, {"-o", out, "--tiles", "1473"}},
      {run_generator, {"-o", out, "--tiles", "65537"}},
      {run_generator, {"-o", out, "--seed", "-1"}},
      {run_generator, {"-o", out, "--seed", "99999999999999999999"}},
      {run_generator, {"-o", out, "--phases", "1e3"}},
      {run_generator, {"-o", out, "--transfers", "-5"}},
      // One tile has nowhere to send: asking for transfers there is refused
      // instead of silently writing empty phases.
      {run_generator, {"-o", out, "--tiles", "1", "--transfers", "10"}},
  };
  for (const Case& c : cases) {
    const RunResult r = c.run(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_NE(r.err, "") << joined(c.args);
  }
  const RunResult one_tile = run_generator({"-o", out, "--tiles", "1", "--transfers", "10"});
  EXPECT_NE(one_tile.err.find("at least 2 tiles"), std::string::npos) << one_tile.err;
  EXPECT_EQ(run_generator({"-o", out, "--tiles", "1", "--transfers", "0"}).status, 0);
}

// The profile tool must refuse every snapshot the benchmark refuses, with
// the same report.
TEST(Programs, ProfileReadsAndValidatesSnapshotsAsTheBenchmarkDoes) {
  const std::vector<std::pair<std::string, std::string>> snapshots = {
      {"schema2.json", "{\"schema_version\": 2, \"tile_count\": 4, \"phases\": []}"},
      {"tiles0.json", "{\"schema_version\": 3, \"tile_count\": 0, \"phases\": []}"},
      {"tiles5000.json", "{\"schema_version\": 3, \"tile_count\": 5000, \"phases\": []}"},
      {"truncated.json", kMinimal.substr(0, 40)},
      {"empty.json", ""},
      {"dup-phase.json",
       "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 1, \"transfers\": "
       "[]}, {\"phase\": 1, \"transfers\": []}]}"},
  };
  for (const auto& [name, content] : snapshots) {
    const std::string path = write_temp(name, content);
    const RunResult bench = run_bench({path});
    const RunResult profile = run_profile({path});
    EXPECT_EQ(bench.status, 1) << name;
    EXPECT_EQ(profile.status, 1) << name;
    EXPECT_EQ(profile.out, "") << name;
    EXPECT_EQ(profile.err, bench.err) << name;
  }
  const RunResult missing_bench = run_bench({"/nonexistent/snapshot.json"});
  const RunResult missing_profile = run_profile({"/nonexistent/snapshot.json"});
  EXPECT_EQ(missing_profile.status, 1);
  EXPECT_EQ(missing_profile.err, missing_bench.err);

  const std::string snap = write_temp("profile-zero.json", kMinimal);
  const RunResult zero = run_profile({snap, "--iterations", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "Error: --iterations must be nonzero\n");
  EXPECT_EQ(zero.err, run_bench({snap, "--iterations", "0"}).err);
}

// Asking for more runs than could ever be reserved must start running, not
// abort: the run here fails after its first timed run for another reason.
TEST(Programs, HugeIterationCountsRunInsteadOfAborting) {
  const std::string snap = write_temp("huge-iterations.json", kMinimal);
  for (const std::string iterations : {"18446744073709551615", "1000000000000"}) {
    const RunResult r = run_bench({snap, "--iterations", iterations, "--dump-tile", "99"});
    EXPECT_EQ(r.status, 1) << iterations << "\n" << r.err;
    EXPECT_EQ(r.out, "snapshot=" + snap + " tiles=4 phases=1 warmup=0 iterations=" + iterations +
                         " repeatAware=true\n");
    EXPECT_EQ(r.err, "Error: logical tile 99 is out of range\n");
  }
}

// However little memory a run is given, it ends in a report or a result,
// never an abort, and what it printed before stays whole.
TEST(Programs, AllocationFailureEndsInAReportAfterThePrintedLines) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than the limits here";
#else
  const std::string snap = write_temp("memory-bound.json", "");
  ASSERT_EQ(run_generator({"--tiles", "1472", "--phases", "1", "--transfers", "600", "--workload",
                           "broadcast", "--seed", "1", "-o", snap})
                .status,
            0);
  const std::string header =
      "snapshot=" + snap + " tiles=1472 phases=1 warmup=0 iterations=1 repeatAware=true\n";
  int out_of_memory = 0;
  const auto run_within = [&](uint64_t kib) {
    const RunResult r = run_bench({snap}, RunLimits{kib << 10});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << kib << " KiB: status " << r.status << "\n"
                                                << r.err;
    if (r.status == 0) return;
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << kib << " KiB: " << r.err;
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << kib << " KiB: " << r.out;
    if (r.err == "Error: out of memory: an allocation of the run failed\n") {
      EXPECT_EQ(r.out, header) << kib << " KiB";
      ++out_of_memory;
    }
  };
  // The limits at which the snapshot is read but its scheduling runs out of
  // memory lie within a mebibyte above what the program itself takes, which
  // moves whenever the program grows: they are looked for in small steps.
  for (uint64_t kib = 8 << 10; kib < 16 << 10 && out_of_memory == 0; kib += 256) run_within(kib);
  for (uint64_t mib = 16; mib <= 64; mib += 8) run_within(mib << 10);
  EXPECT_GT(out_of_memory, 0) << "no limit made scheduling run out of memory";
#endif
}

}  // namespace
}  // namespace tessel::e2e
