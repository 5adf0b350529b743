// The profile tool's document on real runs: what exchange_schedule_results
// exports for the bench's lines of the same runs, with one "profile" object
// per phase whose runs give the times the line shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace tessel::e2e {
namespace {

using nlohmann::ordered_json;

// The document with every time (a key ending in "Ms") set to null: two runs
// of one snapshot agree on everything else.
ordered_json without_times(ordered_json doc) {
  doc["totalMs"] = nullptr;
  for (auto& phase : doc["phases"]) {
    for (auto& [key, value] : phase.items()) {
      if (key.ends_with("Ms")) value = nullptr;
    }
  }
  return doc;
}

TEST(Profile, DocumentIsTheExportOfTheBenchLinesOfTheSameRuns) {
  for (const char* name : {"small_mixed.json", "paired.json", "minimal.json"}) {
    SCOPED_TRACE(name);
    const std::string snapshot = example(name);
    const RunResult profile = run_profile({snapshot, "--iterations", "3", "--warmup", "0"});
    ASSERT_EQ(profile.status, 0) << profile.err;
    EXPECT_EQ(profile.err, "");
    const RunResult bench = run_bench({snapshot, "--iterations", "3", "--warmup", "0"});
    ASSERT_EQ(bench.status, 0) << bench.err;
    const RunResult exported =
        run_program(TESSEL_RESULTS_BINARY,
                    {"export", "--format", "json", write_temp("profiled-bench.txt", bench.out)});
    ASSERT_EQ(exported.status, 0) << exported.err;

    ordered_json doc = ordered_json::parse(profile.out);
    ASSERT_EQ(doc["end"], "complete");
    ASSERT_FALSE(doc["phases"].empty());
    for (auto& phase : doc["phases"]) {
      SCOPED_TRACE(phase["phase"].dump());
      const ordered_json profiled = phase.at("profile");
      phase.erase("profile");
      EXPECT_EQ(std::vector<std::string>(
                    {"materializations", "placements", "nsPerPlacement", "peakRssMiB", "runsMs"}),
                [&] {
                  std::vector<std::string> keys;
                  for (const auto& [key, value] : profiled.items()) keys.push_back(key);
                  return keys;
                }());
      EXPECT_GE(profiled["materializations"].get<uint64_t>(), 1u);
      EXPECT_GE(profiled["placements"].get<uint64_t>(), phase["transfers"].get<uint64_t>());
      EXPECT_GT(profiled["peakRssMiB"].get<double>(), 0.0);
      // The three runs, sorted, are the line's fastest, median (the second)
      // and slowest, which is also the 95th percentile.
      auto runs = profiled["runsMs"].get<std::vector<double>>();
      ASSERT_EQ(runs.size(), 3u);
      std::sort(runs.begin(), runs.end());
      EXPECT_EQ(runs[0], phase["scheduleCodegenMinMs"].get<double>());
      EXPECT_EQ(runs[1], phase["scheduleCodegenMedianMs"].get<double>());
      EXPECT_EQ(runs[2], phase["scheduleCodegenP95Ms"].get<double>());
      EXPECT_EQ(runs[2], phase["scheduleCodegenMaxMs"].get<double>());
    }
    EXPECT_EQ(without_times(doc), without_times(ordered_json::parse(exported.out)));
  }
}

}  // namespace
}  // namespace tessel::e2e
