// Shard plans: a worked example of the balancing, properties over generated
// snapshots (every phase once, order, determinism, the balance bound), and
// plans printed and read back.
#include "tools/exchange_schedule_results/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace tessel::results {
namespace {

using codegen::exchange::ExchangeScheduleProblem;
using codegen::exchange::ExchangeScheduleSnapshot;
using codegen::exchange::ExchangeScheduleTransfer;

// A phase whose transfers have these destination counts.
ExchangeScheduleProblem phase_with(uint32_t id, const std::vector<std::size_t>& destinations) {
  // Destinations are default-constructed: only their counts matter to estimated_cost.
  ExchangeScheduleProblem phase{id, {}};
  for (std::size_t count : destinations) {
    ExchangeScheduleTransfer transfer;
    transfer.destinations.resize(count);
    phase.transfers.push_back(std::move(transfer));
  }
  return phase;
}

TEST(Plan, CostIsTransfersPlusDestinations) {
  EXPECT_EQ(estimated_cost(phase_with(0, {})), 0u);
  // One transfer with one destination: 1 + 1 = 2.
  EXPECT_EQ(estimated_cost(phase_with(0, {1})), 2u);
  EXPECT_EQ(estimated_cost(phase_with(0, {3, 0, 5})), 11u);
}

TEST(Plan, LargestFirstToTheLeastLoadedShard) {
  // Costs by snapshot position: 9:4, 2:10, 5:6, 8:7, 1:5.
  ExchangeScheduleSnapshot snapshot{
      3,
      4,
      {phase_with(9, {1, 1}), phase_with(2, {9}), phase_with(5, {2, 2}), phase_with(8, {6}),
       phase_with(1, {1, 2})}};
  // 10 -> shard 0; 7 -> 1; 6 -> 1 (13); 5 -> 0 (15); 4 -> 1 (17).
  auto two = plan_shards(snapshot, 2);
  ASSERT_TRUE(two) << two.error();
  // Shard 0 holds phases 2 and 1 (10 + 5) and shard 1 holds 9, 5 and 8 (4 + 6 + 7). Each is listed
  // by snapshot position, not by id or by dealing order.
  EXPECT_EQ(*two, (std::vector<Shard>{{{2, 1}, 15}, {{9, 5, 8}, 17}}));
  EXPECT_EQ(shard_arguments((*two)[1]), "--phase 9 --phase 5 --phase 8");

  // Equal costs keep the snapshot's order: the earlier phase is dealt first.
  ExchangeScheduleSnapshot equal{
      3, 4, {phase_with(4, {1}), phase_with(3, {1}), phase_with(7, {1})}};
  auto three = plan_shards(equal, 3);
  ASSERT_TRUE(three);
  // All cost 2: phase 4 goes to shard 0, the first shard still at 0 takes phase 3, and the next
  // one takes phase 7.
  EXPECT_EQ(*three, (std::vector<Shard>{{{4}, 2}, {{3}, 2}, {{7}, 2}}));
  auto one = plan_shards(equal, 1);
  ASSERT_TRUE(one);
  // One shard takes every phase in snapshot order, with cost 2 + 2 + 2.
  EXPECT_EQ(*one, (std::vector<Shard>{{{4, 3, 7}, 6}}));
}

TEST(Plan, ShardCountsThatCannotWork) {
  ExchangeScheduleSnapshot two_phases{3, 4, {phase_with(1, {1}), phase_with(2, {1})}};
  EXPECT_EQ(plan_shards(two_phases, 0).error(), "--shards must be at least 1");
  // Three shards for two phases would leave one shard without phases.
  EXPECT_EQ(plan_shards(two_phases, 3).error(),
            "--shards 3 is more than the snapshot's 2 phases: a shard without phases would run "
            "them all");
  // A snapshot without phases has exactly one shard, without phases: the bench
  // then runs all (none) of them.
  ExchangeScheduleSnapshot empty{3, 4, {}};
  auto plan = plan_shards(empty, 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, std::vector<Shard>(1));
  EXPECT_EQ(shard_arguments((*plan)[0]), "");
  // The bound for an empty snapshot is one shard, so two fail.
  EXPECT_FALSE(plan_shards(empty, 2));
}

TEST(Plan, PropertiesOverGeneratedSnapshots) {
  std::mt19937_64 random(15);
  for (int round = 0; round < 200; ++round) {
    ExchangeScheduleSnapshot snapshot{3, 64, {}};
    // Up to 60 phases with distinct random ids below 1000; the set rules out a duplicate id.
    const std::size_t phase_count = 1 + random() % 60;
    std::set<uint32_t> ids;
    while (ids.size() < phase_count) ids.insert(uint32_t(random() % 1000));
    std::vector<uint32_t> order(ids.begin(), ids.end());
    std::shuffle(order.begin(), order.end(), random);  // snapshot order need not be ascending
    uint64_t largest = 0, total = 0;
    for (uint32_t id : order) {
      std::vector<std::size_t> destinations(random() % 40);
      // Most destination counts are 1 and one in three is up to 199, giving phases of very
      // different cost; a phase may also have no transfers.
      for (auto& d : destinations) d = random() % 3 == 0 ? random() % 200 : 1;
      snapshot.phases.push_back(phase_with(id, destinations));
      largest = std::max(largest, estimated_cost(snapshot.phases.back()));
      total += estimated_cost(snapshot.phases.back());
    }
    // Between 1 and phase_count shards, the range plan_shards accepts.
    const uint64_t shard_count = 1 + random() % phase_count;
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << phase_count << " phases, "
                                      << shard_count << " shards");

    auto plan = plan_shards(snapshot, shard_count);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->size(), shard_count);
    // Planning again must give the same shards, since the plan depends on nothing but its inputs.
    EXPECT_EQ(plan_shards(snapshot, shard_count), plan);

    std::vector<int> seen(order.size(), 0);
    uint64_t heaviest = 0;
    for (const Shard& shard : *plan) {
      EXPECT_FALSE(shard.phases.empty());
      uint64_t cost = 0;
      std::size_t previous = 0;
      for (std::size_t k = 0; k < shard.phases.size(); ++k) {
        // Looks up each id's snapshot position: positions must rise within a shard, and seen
        // counts how often each phase is placed.
        const std::size_t position =
            std::find(order.begin(), order.end(), shard.phases[k]) - order.begin();
        ASSERT_LT(position, order.size());
        if (k > 0) {
          EXPECT_GT(position, previous) << "shard not in snapshot order";
        }
        previous = position;
        ++seen[position];
        cost += estimated_cost(snapshot.phases[position]);
      }
      // The recorded cost must equal the sum recomputed from the snapshot.
      EXPECT_EQ(shard.cost, cost);
      heaviest = std::max(heaviest, cost);
    }
    // Exactly once each: no phase lost and none duplicated.
    EXPECT_EQ(seen, std::vector<int>(order.size(), 1));
    // Dealing to the least loaded shard: the heaviest shard was the lightest
    // before its last phase, so it exceeds the mean by at most one phase.
    EXPECT_LE(heaviest * shard_count, total + largest * shard_count);

    // Plans print and read back to the same shards.
    std::string text;
    // Printed as run_plan_command prints without costs, each line ending in the newline parse_plan
    // requires.
    for (const Shard& shard : *plan) text += shard_arguments(shard) + "\n";
    auto parsed = parse_plan(text);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), plan->size());
    for (std::size_t i = 0; i < plan->size(); ++i) EXPECT_EQ((*parsed)[i], (*plan)[i].phases);
  }
}

TEST(Plan, ReadingAPlan) {
  // The largest uint32 id is accepted, and phases keep the order written rather than being sorted.
  auto plan = parse_plan("--phase 3 --phase 0\n--phase 4294967295\n");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (std::vector<std::vector<uint32_t>>{{3, 0}, {4294967295u}}));
  // A lone newline is one shard without phases, the plan printed for an empty snapshot.
  auto empty_shard = parse_plan("\n");
  ASSERT_TRUE(empty_shard);
  EXPECT_EQ(*empty_shard, std::vector<std::vector<uint32_t>>(1));

  const std::string expected = "expected \"--phase ID\" arguments separated by single spaces";
  // Each bad plan is rejected with its 1-based line and, for argument errors, the whole offending
  // line quoted. The cases cover missing ids, non-decimal or out-of-range ids, doubled or trailing
  // spaces and wrong flags.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "the plan has no shards"},
      {"--phase 1", "line 1: the last line has no end of line"},
      {"--phase 1\n--phase\n", "line 2: " + expected + ", found \"--phase\""},
      {"--phase x\n", "line 1: " + expected + ", found \"--phase x\""},
      {"--phase -1\n", "line 1: " + expected + ", found \"--phase -1\""},
      {"--phase 0x10\n", "line 1: " + expected + ", found \"--phase 0x10\""},
      {"--phase 4294967296\n", "line 1: " + expected + ", found \"--phase 4294967296\""},
      {"--phase 1  --phase 2\n", "line 1: " + expected + ", found \"--phase 1  --phase 2\""},
      {"--phase 1 \n", "line 1: " + expected + ", found \"--phase 1 \""},
      {"--phases 1\n", "line 1: " + expected + ", found \"--phases 1\""},
      {"3 4\n", "line 1: " + expected + ", found \"3 4\""},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto parsed = parse_plan(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), message);
  }
}

}  // namespace
}  // namespace tessel::results
