/*
 * Tests the bench's reporting at three levels. One test pins the fingerprint of a single one-word
 * program. Another builds a problem and a lowered result by hand and checks the exact result-line
 * text, including the saturating gap. The last runs the real setup and phase loop on example
 * snapshots in three modes, writing into memory. It then checks that the header, every result line
 * and the total line parse back and reformat to the same bytes, and that the parsed figures match
 * the runs.
 */
#include "tools/exchange_schedule_bench/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/exchange_schedule_bench/arguments.h"
#include "tools/exchange_schedule_bench/phase_runs.h"
#include "tools/exchange_schedule_bench/setup.h"

namespace tessel::bench {
namespace {

using codegen::exchange::ExchangeScheduleProblem;
using codegen::exchange::PhysicalExchangePhase;

// A fixed expected value, so any change to the hashed byte layout or to the hash function fails
// here.
TEST(Report, FingerprintOfOneIdleTile) {
  // The 20 bytes 01 00.., 01 00.., 00 00 a0 43.
  EXPECT_EQ(fmt::format("{:016x}", row_fingerprint({{0x43a00000}})), "7f96a39d50763082");
}

// The figures of a lowered phase, with the times the table adds, as the line
// the bench prints.
TEST(Report, ResultLine) {
  // Two transfers with one and two destinations should give transfers=2 and destinations=3.
  ExchangeScheduleProblem problem;
  problem.phase = 7;
  problem.transfers.resize(2);
  problem.transfers[0].destinations.resize(1);
  problem.transfers[1].destinations.resize(2);
  PhysicalExchangePhase lowered;
  // Two tiles of 4 and 5 words should give rowWords=9 and maximumRowWords=5.
  lowered.programs = {{1, 2, 3, 4}, {5, 6, 7, 8, 9}};
  lowered.initial_horizon = 120;
  lowered.horizon = 100;
  lowered.endpoint_lower_bound = 110;  // above the horizon: the gap is 0
  lowered.neighborhood_improvements = 1;
  lowered.reused = true;
  tools::PhaseResult line = phase_figures(problem, lowered);
  EXPECT_EQ(line.row_fingerprint, row_fingerprint(lowered.programs));
  // The fingerprint is replaced by a fixed value so that the expected text does not depend on the
  // hash.
  line.row_fingerprint = 0xab;
  // Already sorted: min 0.500, median 1.250, max 2.000. A validation time of 0.0004 ms prints as
  // 0.000 at three decimals.
  const std::vector<double> schedule_ms = {0.5, 1.25, 2.0}, validation_ms = {0.0004};
  tools::set_times(line, schedule_ms, validation_ms);
  EXPECT_EQ(tools::format_result_line(line),
            "phase=7 transfers=2 destinations=3 initialHorizonCycles=120 horizonCycles=100 "
            "endpointLowerBoundCycles=110 lowerBoundGapCycles=0 neighborhoodImprovements=1 "
            "rowWords=9 maximumRowWords=5 scheduleCodegenMinMs=0.500 "
            "scheduleCodegenMedianMs=1.250 scheduleCodegenP95Ms=2.000 scheduleCodegenMaxMs=2.000 "
            "validationMedianMs=0.000 reused=true rowFingerprint=00000000000000ab "
            "invariants=PASS\n");

  // Same phase with the bound below the horizon: 100 − 30 = 70.
  lowered.endpoint_lower_bound = 30;
  EXPECT_EQ(phase_figures(problem, lowered).lower_bound_gap_cycles, 70u);
}

// What the bench writes for real runs of every mode is what the table reads
// back and writes again: each line parsed and formatted gives the same bytes,
// and the parsed figures are the bench's own.
TEST(Report, WrittenLinesAreTheTablesForRealRuns) {
  // The examples directory comes from the TESSEL_EXAMPLES macro.
  const std::string examples = TESSEL_EXAMPLES;
  struct Run {
    std::string snapshot;
    Arguments args;
  };
  const auto with = [&](std::string name, auto change) {
    Arguments args;
    args.snapshot = examples + "/" + name;
    args.warmup = 0;
    // Three timed runs and no warm-up, which is enough to exercise the identical-output comparison
    // between runs.
    args.iterations = 3;
    change(args);
    return Run{name, args};
  };
  // The modes are plain, then width selection with cache replay and relocation by 64, then
  // first-iteration-only.
  const std::vector<Run> runs = {
      with("small_mixed.json", [](Arguments&) {}),
      with("paired.json",
           [](Arguments& a) {
             a.select_widths = true;
             a.replay_cache = true;
             a.relocate_by = 64;
           }),
      with("minimal.json", [](Arguments& a) { a.first_iteration_only = true; }),
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.snapshot);
    char* text = nullptr;
    std::size_t size = 0;
    // Collects all output in memory. text and size are valid only after fclose, and the buffer is
    // released with free.
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    auto setup = run_setup(run.args, out);
    ASSERT_TRUE(setup) << setup.error().report();
    // No status stream is passed, so no progress line can get into the captured output.
    ASSERT_TRUE(run_phases(run.args, *setup, out));
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < written.size();) {
      const std::size_t end = written.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(written.substr(at, end - at));
      at = end + 1;
    }
    // Expects one header line, one result line per selected phase and one total line; each phase
    // prints exactly one line because iterations is 3.
    ASSERT_EQ(lines.size(), setup->selection.size() + 2);

    const auto header = tools::parse_header_line(lines.front());
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(tools::format_header_line(*header), lines.front() + "\n");
    EXPECT_EQ(header->snapshot, run.args.snapshot);
    // The header records repeat-awareness as the opposite of --first-iteration-only.
    EXPECT_EQ(header->repeat_aware, !run.args.first_iteration_only);
    for (std::size_t k = 0; k < setup->selection.size(); ++k) {
      const std::string& text_line = lines[k + 1];
      const auto parsed = tools::parse_result_line(text_line);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(tools::format_result_line(*parsed), text_line + "\n");
      const auto& problem = setup->snapshot.phases[setup->selection[k]];
      EXPECT_EQ(parsed->phase, problem.phase);
      EXPECT_EQ(parsed->transfers, problem.transfers.size());
      // Only the replay mode should report reuse; it runs with select_widths, so its timed runs go
      // through the warmed cache.
      EXPECT_EQ(parsed->reused, run.args.replay_cache);
      // The four scheduling times must be ordered, as they are when they come from sorted lists.
      EXPECT_LE(parsed->schedule_codegen_min_ms, parsed->schedule_codegen_median_ms);
      EXPECT_LE(parsed->schedule_codegen_median_ms, parsed->schedule_codegen_p95_ms);
      EXPECT_LE(parsed->schedule_codegen_p95_ms, parsed->schedule_codegen_max_ms);
    }
    const auto total = tools::parse_total_line(lines.back());
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(tools::format_total_line(*total), lines.back() + "\n");
  }
}

}  // namespace
}  // namespace tessel::bench
