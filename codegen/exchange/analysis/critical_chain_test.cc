#include "codegen/exchange/analysis/critical_chain.h"

#include <gtest/gtest.h>

#include <random>

#include "codegen/exchange/analysis/testing.h"
#include "codegen/exchange/scheduler/improve.h"
#include "codegen/exchange/scheduler/pipeline.h"

namespace tessel::codegen::exchange::analysis {
namespace {

constexpr auto W = ExchangeItemWidth::Word32;

struct Phase {
  std::unique_ptr<const PhaseInputs> inputs;
  Topology topology;

  Phase(uint16_t n, const std::vector<ExchangeScheduleTransfer>& list)
      : inputs(*PhaseInputs::build(*pending_from_problem({1, list}, n), n)),
        topology(*phase_topology(n)) {}
};

TEST(CriticalChain, AHazardPredecessorOffTheChain) {
  // Tile 0 sends transfer 1 at once, and transfer 2, which sends what the
  // long transfer 0 writes into tile 0, after it. Transfer 2's busiest
  // endpoint is tile 1, last used by transfer 1, so the chain runs 1, 2; but
  // transfer 2 waits from transfer 1's finish (153) for transfer 0 to finish
  // (565): a hazard, with transfer 0 behind it. The horizon equals the
  // hazard-chain bound (transfers 0 and 2).
  Phase phase(3, {{2, {0}, {{0, 0x50000}}, 400, W},
                  {0, {0}, {{1, 0x50000}}, 100, W},
                  {0, {0x50000}, {{1, 0x58000}}, 100, W}});
  const auto scheduled = *optimize_pending_schedule(phase.topology, *phase.inputs);
  const auto e = *explain_critical_chain(phase.topology, *phase.inputs, scheduled.schedule);
  EXPECT_EQ(e.horizon, 723u);
  EXPECT_EQ(e.bounds.endpoint, 400u);
  EXPECT_EQ(e.bounds.hazard.cycles, 723u);
  ASSERT_EQ(e.links.size(), 2u);

  const ChainLink& first = e.links[0];
  EXPECT_EQ(first.transfer, 1u);
  EXPECT_EQ(first.sender, 0u);
  EXPECT_EQ(first.receivers, (std::vector<uint16_t>{1}));
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.send_start, 28u);
  EXPECT_EQ(first.finish, 153u);
  EXPECT_EQ(first.predecessor, std::nullopt);
  EXPECT_TRUE(first.waits.empty());
  EXPECT_EQ(first.transferring, 153u);

  const ChainLink& second = e.links[1];
  EXPECT_EQ(second.transfer, 2u);
  EXPECT_EQ(second.offset, 565u);
  EXPECT_EQ(second.send_start, 593u);
  EXPECT_EQ(second.finish, 718u);
  EXPECT_EQ(second.predecessor, std::optional<uint64_t>(1));
  EXPECT_EQ(second.waits,
            (std::vector<Wait>{{WaitCause::HazardPredecessor, 153, 565, std::nullopt, 0}}));
  EXPECT_EQ(second.transferring, 153u);

  EXPECT_EQ(e.summary.transferring, 306u);
  EXPECT_EQ(e.summary.payload, 200u);
  EXPECT_EQ(e.summary.hazards, 412u);
  EXPECT_EQ(e.summary.endpoints, 0u);
  EXPECT_EQ(e.summary.encoding, 0u);
  EXPECT_EQ(e.summary.idle, 5u);  // transfer 2's receive row ends after its finish
}

TEST(CriticalChain, EndpointsBusyOnTheChain) {
  // Three sends from tile 0 to tile 1; the third rewrites the first's buffer.
  // The greedy sends them back to back: the second's window is pushed past
  // the first's (sender busy), the third's waits for the first to finish
  // (hazard) and then past the second's window. Each link starts before the
  // link before it finishes, so the chain never waits: 153 + 100 + 100
  // cycles of transfers and the last row's 5 cycles.
  Phase phase(2, {{0, {0}, {{1, 0x50000}}, 100, W},
                  {0, {0x1000}, {{1, 0x58000}}, 100, W},
                  {0, {0x2000}, {{1, 0x50000}}, 100, W}});
  const auto scheduled = *optimize_pending_schedule(phase.topology, *phase.inputs);
  const std::vector<uint64_t> all = {0, 1, 2};
  const auto whys = *explain_placements(phase.topology, *phase.inputs, scheduled.schedule, all);
  ASSERT_EQ(whys.size(), 3u);
  EXPECT_EQ(whys[1].transfer, 1u);
  EXPECT_EQ(whys[1].waits, (std::vector<Wait>{{WaitCause::SenderBusy, 0, 100, 0, 0}}));
  EXPECT_EQ(whys[2].transfer, 2u);
  EXPECT_EQ(whys[2].waits, (std::vector<Wait>{{WaitCause::HazardPredecessor, 0, 153, {}, 0},
                                              {WaitCause::SenderBusy, 153, 200, 0, 1}}));
  const auto e = *explain_critical_chain(phase.topology, *phase.inputs, scheduled.schedule);
  EXPECT_EQ(e.horizon, 358u);
  ASSERT_EQ(e.links.size(), 3u);
  EXPECT_EQ(e.links[2].predecessor, std::optional<uint64_t>(1));
  EXPECT_EQ(e.links[1].predecessor, std::optional<uint64_t>(0));
  EXPECT_EQ(e.summary.transferring, 353u);
  EXPECT_EQ(e.summary.payload, 300u);  // the first link's 53 cycles of latency are not overlapped
  EXPECT_EQ(e.summary.idle, 5u);
}

TEST(CriticalChain, TheReplayFindsEveryOffset) {
  // Differential: for every placement of random schedules built without
  // encodability checks, the limits the replay meets reach exactly the
  // offset the scheduler chose, contiguously from 0, and the chain's cycles
  // add up to the horizon.
  std::mt19937_64 rng(11);
  uint64_t explained = 0;
  uint64_t raised = 0;
  for (int round = 0; round < 60; ++round) {
    const uint16_t tiles = 4 + rng() % 10;
    const auto list = testing::random_transfers(rng, tiles, 4 + rng() % 20);
    const auto pending = pending_from_problem({1, list}, tiles);
    ASSERT_TRUE(pending);
    if (!check_paired_partners(1, *pending, tiles)) continue;
    Phase phase(tiles, list);
    const auto optimized = optimize_pending_schedule(phase.topology, *phase.inputs);
    if (!optimized) continue;  // some random phases have no encodable schedule
    const auto schedule = materialize_schedule_order(phase.topology, *phase.inputs,
                                                     optimized->schedule.order, false);
    if (!schedule) continue;  // encodes only with the checks
    std::vector<uint64_t> all(list.size());
    for (uint64_t t = 0; t < all.size(); ++t) all[t] = t;
    const auto whys = *explain_placements(phase.topology, *phase.inputs, *schedule, all);
    ASSERT_EQ(whys.size(), all.size());
    for (const PlacementWhy& w : whys) {
      EXPECT_EQ(w.replayed, w.offset) << "transfer " << w.transfer << " round " << round;
      uint64_t at = 0;
      for (const Wait& x : w.waits) {
        EXPECT_EQ(x.from, at);
        EXPECT_LT(x.from, x.until);
        EXPECT_NE(x.cause, WaitCause::Alignment);
        at = x.until;
        ++raised;
      }
      EXPECT_EQ(at, w.offset);
      ++explained;
    }
    const auto e = *explain_critical_chain(phase.topology, *phase.inputs, *schedule);
    const ChainSummary& m = e.summary;
    EXPECT_EQ(m.transferring + m.endpoints + m.hazards + m.encoding + m.idle, e.horizon);
    EXPECT_GE(e.horizon, e.bounds.phase());
  }
  EXPECT_GT(explained, 400u);
  EXPECT_GT(raised, 200u);
}

}  // namespace
}  // namespace tessel::codegen::exchange::analysis
