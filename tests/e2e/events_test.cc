// The scheduler's events on standard error, for a person who sets
// TESSEL_LOG; without it every output stays as it was.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/harness.h"

namespace tessel::e2e {
namespace {

// The benchmark with TESSEL_LOG set to `setting`.
RunResult run_bench_logging(const std::string& setting, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"TESSEL_LOG=" + setting, TESSEL_BENCH_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/env", all);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A generated all-to-all phase whose greedy schedule does not encode for
// the PicPair alignment, so the greedy is built again with checks.
std::string snapshot_needing_the_retry(const ScratchDir& dir) {
  const std::string path = dir.path("retry.json");
  const RunResult g = run_generator({"--tiles", "8", "--phases", "3", "--transfers", "30",
                                     "--seed", "28", "--workload", "alltoall", "-o", path});
  EXPECT_EQ(g.status, 0) << g.err;
  return path;
}

TEST(Events, TheAlignmentRetryForAPersonWhoAsks) {
  ScratchDir dir("events");
  const std::string snapshot = snapshot_needing_the_retry(dir);
  const RunResult plain = run_bench({snapshot});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  const RunResult logged = run_bench_logging("tessel_codegen::exchange=debug", {snapshot});
  ASSERT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(mask_timings(logged.out), mask_timings(plain.out));
  // One retry: announced, then finished successfully, with the phase's
  // transfer count; and nothing from the targets not asked for.
  std::vector<std::string> retries;
  for (const std::string& line : lines_of(logged.err)) {
    EXPECT_EQ(line.rfind("[debug] tessel_codegen::exchange: ", 0), 0u) << line;
    if (line.find("incremental instruction-alignment validation") != std::string::npos) {
      retries.push_back(line);
    }
  }
  ASSERT_EQ(retries.size(), 2u) << logged.err;
  EXPECT_EQ(retries[0].rfind("[debug] tessel_codegen::exchange: retrying exchange schedule with "
                             "incremental instruction-alignment validation transfers=",
                             0),
            0u);
  const std::string transfers = retries[0].substr(retries[0].rfind('=') + 1);
  EXPECT_EQ(retries[1].rfind("[debug] tessel_codegen::exchange: finished incremental "
                             "instruction-alignment validation transfers=" +
                                 transfers + " elapsed_ms=",
                             0),
            0u)
      << retries[1];
  EXPECT_NE(retries[1].find(" success=true"), std::string::npos) << retries[1];
}

TEST(Events, TargetsLevelsAndWhatIsNotUnderstood) {
  ScratchDir dir("events");
  const std::string snapshot = example("small_mixed.json");
  const RunResult plain = run_bench({snapshot, "--phase", "1"});
  ASSERT_EQ(plain.status, 0);

  // Everything: the topology's assembly events too.
  const RunResult all = run_bench_logging("debug", {snapshot, "--phase", "1"});
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(mask_timings(all.out), mask_timings(plain.out));
  EXPECT_NE(all.err.find("[debug] tessel_exchange: assembled multicast exchange sender_logical="),
            std::string::npos);

  // Levels that hide debug events, and an empty value, change nothing.
  for (const std::string setting : {"", "off", "info", "tessel_exchange=warn"}) {
    const RunResult quiet = run_bench_logging(setting, {snapshot, "--phase", "1"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << setting;
    EXPECT_EQ(mask_timings(quiet.out), mask_timings(plain.out)) << setting;
  }

  // A directive not understood is named, and the run goes on without it.
  const RunResult odd = run_bench_logging("verbose", {snapshot, "--phase", "1"});
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.err,
            "warning: TESSEL_LOG: ignoring \"verbose\": expected LEVEL or TARGET=LEVEL with a "
            "level of off, error, warn, info, debug or trace\n");
  EXPECT_EQ(mask_timings(odd.out), mask_timings(plain.out));
}

TEST(Events, TheWidthComparisonAndTheCache) {
  // An ordinary capture with paired alternatives, scheduled both ways, then
  // replayed from the cache.
  ScratchDir dir("events");
  const std::string snapshot = dir.path("widths.json");
  ASSERT_EQ(run_generator({"--tiles", "16", "--phases", "1", "--transfers", "30", "--seed", "3",
                           "--workload", "paired", "--ordinary-only", "-o", snapshot})
                .status,
            0);
  const std::vector<std::string> args = {snapshot, "--select-widths", "--replay-cache",
                                         "--warmup", "0", "--iterations", "1"};
  const RunResult plain = run_bench(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const RunResult logged = run_bench_logging("tessel_codegen=debug", args);
  ASSERT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(mask_timings(logged.out), mask_timings(plain.out));
  EXPECT_EQ(logged.err,
            "[debug] tessel_codegen::exchange: compared ordinary and paired exchange schedules "
            "phase=0 candidates=30 ordinary_horizon=29577 paired_horizon=14825 use_paired=true\n"
            "[debug] tessel_codegen::exchange::reuse: reused exchange optimization after "
            "validating relocated rows phase=0\n");
}

}  // namespace
}  // namespace tessel::e2e
