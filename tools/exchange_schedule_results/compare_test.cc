// Comparing two runs: matching phases by id, what counts as a change, the
// ratio and its geometric mean, and the judgement against the runs' spread.
#include "tools/exchange_schedule_results/compare.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessel::results {
namespace {

// A phase whose defaults all match, so a test only spells out the fields it varies; min, median
// and max are the scheduling times in ms.
struct Phase {
  uint32_t id;
  uint32_t horizon = 100;
  uint64_t words = 10;
  uint64_t fingerprint = 0xabc;
  double min = 1.0, median = 1.5, max = 2.0;
};

// Builds a complete result file with a fixed header ("s.json", 4 tiles, no warm-up); p95 is set to
// max because the comparison does not read it.
ResultFile run(std::vector<Phase> phases, uint64_t iterations = 5) {
  ResultFile file;
  file.header = RunHeader{"s.json", 4, phases.size(), 0, iterations, true};
  for (const Phase& p : phases) {
    PhaseResult r;
    r.phase = p.id;
    r.horizon_cycles = p.horizon;
    r.row_words = p.words;
    r.row_fingerprint = p.fingerprint;
    r.schedule_codegen_min_ms = p.min;
    r.schedule_codegen_median_ms = p.median;
    r.schedule_codegen_p95_ms = p.max;
    r.schedule_codegen_max_ms = p.max;
    file.phases.push_back(r);
  }
  file.end = RunEnd::Complete;
  return file;
}

TEST(Compare, IdenticalRuns) {
  // Comparing a file with itself: each ratio is 1.0 and equal ranges overlap, so every phase is
  // Within.
  const ResultFile a = run({{1}, {2, 200, 20, 0xdef}});
  const Comparison c = compare_results(a, a);
  EXPECT_TRUE(c.identical());
  ASSERT_EQ(c.phases.size(), 2u);
  for (const PhaseComparison& p : c.phases) {
    EXPECT_TRUE(p.matched());
    EXPECT_FALSE(p.changed());
    EXPECT_EQ(p.median_ratio, 1.0);
    EXPECT_EQ(p.timing, Timing::Within);
  }
  EXPECT_EQ(c.geometric_mean, 1.0);
  EXPECT_TRUE(c.header_differences.empty());
  EXPECT_EQ(summarize(c), "identical output in every phase");
}

TEST(Compare, EachOfFingerprintHorizonAndWordsIsAChange) {
  const ResultFile a = run({{1}});
  struct Case {
    Phase changed;
    bool fingerprint, horizon, words;
  };
  // Each case changes the default phase (horizon 100, words 10, fingerprint 0xabc) in one or all
  // of the three outputs.
  for (const Case& k : std::vector<Case>{{{1, 100, 10, 0xabd}, true, false, false},
                                         {{1, 99, 10, 0xabc}, false, true, false},
                                         {{1, 100, 11, 0xabc}, false, false, true},
                                         {{1, 99, 11, 0xabd}, true, true, true}}) {
    const Comparison c = compare_results(a, run({k.changed}));
    ASSERT_EQ(c.phases.size(), 1u);
    EXPECT_EQ(c.phases[0].fingerprint_changed, k.fingerprint);
    EXPECT_EQ(c.phases[0].horizon_changed, k.horizon);
    EXPECT_EQ(c.phases[0].words_changed, k.words);
    EXPECT_FALSE(c.identical());
    EXPECT_EQ(summarize(c), "1 phase changed (fingerprint, horizon or words)");
  }
  // Times, initial horizons and the like are not output: no change.
  ResultFile b = run({{1, 100, 10, 0xabc, 5, 6, 7}});
  // These fields are set to differ, but the comparison never reads them, so the runs stay
  // identical.
  b.phases[0].initial_horizon_cycles = 12345;
  b.phases[0].reused = true;
  EXPECT_TRUE(compare_results(a, b).identical());
}

TEST(Compare, MissingAndExtraPhasesAreReportedInOrder) {
  // The expected order is baseline 1, 2, 3, then the contender's extras 4, 5; phases 1 and 3
  // match, giving two ratios.
  const Comparison c = compare_results(run({{1}, {2}, {3}}), run({{3}, {1}, {4}, {5}}));
  std::vector<uint32_t> order;
  for (const auto& p : c.phases) order.push_back(p.phase);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(c.phases[1].contender);
  EXPECT_FALSE(c.phases[3].baseline);
  EXPECT_EQ(c.missing(), 1u);
  EXPECT_EQ(c.extra(), 2u);
  EXPECT_EQ(c.changed(), 0u);
  EXPECT_FALSE(c.identical());
  EXPECT_EQ(c.ratios, 2u);
  EXPECT_EQ(summarize(c), "1 phase missing from the contender, 2 extra phases in the contender");
}

TEST(Compare, RatiosGeometricMeanAndSpread) {
  // Baseline spreads [1, 2]; (contender min, median, max) -> ratio and judgement.
  struct Case {
    double min, median, max;
    double ratio;
    Timing timing;
  };
  // Ratios are the contender median over the baseline's 1.5, e.g. 3.0 / 1.5 = 2.0; a contender min
  // of 2.0 against the baseline max of 2.0 is not strictly above it, hence Within.
  const std::vector<Case> cases = {
      {2.5, 3.0, 4.0, 2.0, Timing::Slower},     // entirely above the baseline's slowest
      {0.2, 0.375, 0.9, 0.25, Timing::Faster},  // entirely below its fastest
      {1.5, 3.0, 4.0, 2.0, Timing::Within},     // overlapping: the ratio alone proves nothing
      {2.0, 2.25, 3.0, 1.5, Timing::Within},    // touching counts as overlap
  };
  std::vector<Phase> base, cont;
  for (uint32_t i = 0; i < cases.size(); ++i) {
    base.push_back({i, 100, 10, 0xabc, 1.0, 1.5, 2.0});
    cont.push_back({i, 100, 10, 0xabc, cases[i].min, cases[i].median, cases[i].max});
  }
  const Comparison c = compare_results(run(base), run(cont));
  double product = 1;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.phases[i].median_ratio);
    EXPECT_DOUBLE_EQ(*c.phases[i].median_ratio, cases[i].ratio);
    EXPECT_EQ(c.phases[i].timing, cases[i].timing);
    product *= cases[i].ratio;
  }
  ASSERT_TRUE(c.geometric_mean);
  // The geometric mean of 2, 0.25, 2 and 1.5 is the fourth root of their product, 1.5.
  EXPECT_DOUBLE_EQ(*c.geometric_mean, std::pow(product, 1.0 / 4));
  // Only the times differ, so the runs count as identical.
  EXPECT_TRUE(c.identical());

  // One timed run has no spread; a median of 0.000 has no ratio.
  const Comparison single = compare_results(run({{1}}, 1), run({{1, 100, 10, 0xabc, 9, 9, 9}}, 1));
  EXPECT_EQ(single.phases[0].timing, Timing::Unknown);
  EXPECT_DOUBLE_EQ(*single.phases[0].median_ratio, 6.0);
  EXPECT_EQ(single.header_differences, std::vector<std::string>{});
  // A baseline median of 0 removes the phase from the ratios even though the contender's median is
  // 1.5.
  const Comparison zero = compare_results(run({{1, 100, 10, 0xabc, 0, 0, 0}}), run({{1}}));
  EXPECT_FALSE(zero.phases[0].median_ratio);
  EXPECT_EQ(zero.phases[0].timing, Timing::Unknown);
  EXPECT_FALSE(zero.geometric_mean);
  EXPECT_EQ(zero.ratios, 0u);
}

TEST(Compare, RenderedTable) {
  ResultFile a = run({{3, 1200, 700, 0x1, 1, 2, 3}, {5}, {7}});
  // For phase 3, the ratio is 5 / 2 = 2.5 and the contender min of 4 is above the baseline max of
  // 3, so it is slower. Phase 7 is missing, and the mean is sqrt(2.5 x 1.0) = 1.581. The phase
  // counts 3 and 2 differ but give no note, since phases is not a compared setting.
  ResultFile b = run({{3, 1180, 700, 0x2, 4, 5, 6}, {5, 100, 10, 0xabc, 1, 1.5, 2}}, 10);
  const Comparison c = compare_results(a, b);
  EXPECT_EQ(
      render_comparison(c, "base.txt", "new.txt"),
      "baseline:  base.txt\n"
      "contender: new.txt\n"
      "note: iterations 5 -> 10\n"
      "phase  fingerprint  horizonCycles  rowWords  medianMs        ratio\n"
      "3      CHANGED      1200 -> 1180   700       2.000 -> 5.000  2.500  slower beyond spread\n"
      "5      same         100            10        1.500 -> 1.500  1.000  within spread\n"
      "7      missing from the contender\n"
      "geometric mean of median ratios: 1.581 over 2 phases\n"
      "result: 1 phase changed (fingerprint, horizon or words), 1 phase missing from the "
      "contender\n");
}

}  // namespace
}  // namespace tessel::results
