#include "codegen/exchange/analysis/bounds.h"

#include <gtest/gtest.h>

#include <random>

#include "codegen/exchange/scheduler/improve.h"
#include "codegen/exchange/scheduler/pipeline.h"
#include "codegen/exchange/analysis/testing.h"

namespace tessel::codegen::exchange::analysis {
namespace {

constexpr auto W = ExchangeItemWidth::Word32;

struct Phase {
  std::unique_ptr<const PhaseInputs> inputs;
  Topology topology;

  Phase(uint16_t n, const std::vector<ExchangeScheduleTransfer>& list)
      : inputs(*PhaseInputs::build(*pending_from_problem({1, list}, n), n)),
        topology(*phase_topology(n)) {}

  PhaseBounds bounds() const { return *phase_bounds(topology, *inputs); }
  ScheduledPending optimized() const { return *optimize_pending_schedule(topology, *inputs); }
};

// Per transfer its send start in `schedule` and the offset that gives.
std::vector<uint32_t> offsets(const Phase& phase, const MaterializedSchedule& schedule) {
  const auto timings = *relative_timings(phase.topology, *phase.inputs);
  std::vector<uint32_t> out(timings.size());
  for (const auto& tile : schedule.activities(phase.inputs->transfers)) {
    for (const auto& a : tile) {
      if (a.kind == ExchangeActivityKind::Send) {
        out[a.transfer] = a.start - timings[a.transfer].send_start;
      }
    }
  }
  return out;
}

TEST(RelativeTiming, TheWorkedMulticastExample) {
  // 100 words from tile 0 to tile 1 by the multicast route (tile 1 takes two
  // transfers, so its pointer is not preset): the sender sends over 28..128,
  // the receiver's source lands at 1, its pointer at 53, and its row ends at
  // 158, five cycles after the payload.
  Phase phase(2, {{0, {0}, {{1, 0x50000}}, 100, W}, {0, {0x200}, {{1, 0x60000}}, 100, W}});
  const auto timings = *relative_timings(phase.topology, *phase.inputs);
  const RelativeTiming& t = timings[0];
  EXPECT_EQ(t.send_start, 28u);
  EXPECT_EQ(t.send_end, 128u);
  EXPECT_EQ(t.sender_horizon, 128u);
  ASSERT_EQ(t.receives.size(), 1u);
  EXPECT_EQ(t.receives[0].stream_begin, 1u);
  EXPECT_EQ(t.receives[0].pointer, 53u);
  EXPECT_EQ(t.receives[0].stream_end, 101u);
  EXPECT_EQ(t.receives[0].payload_end, 153u);
  EXPECT_EQ(t.receives[0].horizon, 158u);
  EXPECT_EQ(t.finish, 153u);
  EXPECT_EQ(t.busy_until, 158u);
}

TEST(PhaseBounds, AHazardChainSetsTheBound) {
  // Three writes of the same buffer on tile 1, one after the other: each
  // waits for the one before to finish (153 cycles after its offset), and the
  // last keeps tile 1 busy 158 cycles. 153 + 153 + 158 = 464, against 300 of
  // endpoint work; the scheduler reaches it exactly.
  Phase phase(2, {{0, {0}, {{1, 0x50000}}, 100, W},
                  {0, {0x1000}, {{1, 0x50000}}, 100, W},
                  {0, {0x2000}, {{1, 0x50000}}, 100, W}});
  const PhaseBounds b = phase.bounds();
  EXPECT_EQ(b.endpoint, 300u);
  EXPECT_EQ(b.hazard.cycles, 464u);
  EXPECT_EQ(b.phase(), 464u);
  EXPECT_EQ(b.hazard.chain,
            (std::vector<ChainStep>{{0, 0, 153}, {1, 153, 153}, {2, 306, 158}}));
  EXPECT_EQ(phase.optimized().schedule.horizon, 464u);
}

TEST(PhaseBounds, TheEndpointWorkSetsTheBound) {
  // The same three transfers into separate buffers: no dependency, so the
  // longest chain is one transfer (158 cycles) and tile 0's 300 cycles of
  // sends bound the phase.
  Phase phase(2, {{0, {0}, {{1, 0x50000}}, 100, W},
                  {0, {0x1000}, {{1, 0x58000}}, 100, W},
                  {0, {0x2000}, {{1, 0x60000}}, 100, W}});
  const PhaseBounds b = phase.bounds();
  EXPECT_EQ(b.endpoint, 300u);
  EXPECT_EQ(b.hazard.cycles, 158u);
  EXPECT_EQ(b.hazard.chain.size(), 1u);
  EXPECT_EQ(b.phase(), 300u);
  EXPECT_GE(phase.optimized().schedule.horizon, 300u);
}

TEST(PhaseBounds, TheMemoryRuleLengthensALink) {
  // Transfer 1 sends from tile 1 what transfer 0 wrote there. The scheduler
  // lets it start once transfer 0 has finished (153 cycles after its
  // offset), and the memory rule then holds its send until transfer 0's
  // receive row on tile 1 has ended (158). Tile 736 is the one tile that
  // tile 1 reaches by a multicast whose send starts only 4 cycles after its
  // offset, so the rule wins by a cycle: the link is 154 cycles. (Transfers
  // 2 and 3 only give tiles 1 and 736 a second receive, which keeps both off
  // the point-to-point route.)
  Phase phase(737, {{0, {0}, {{1, 0x50000}}, 100, W},
                    {1, {0x50000}, {{736, 0x50000}}, 100, W},
                    {0, {0x2000}, {{736, 0x60000}}, 10, W},
                    {0, {0x3000}, {{1, 0x60000}}, 10, W}});
  const auto timings = *relative_timings(phase.topology, *phase.inputs);
  ASSERT_EQ(timings[1].send_start, 4u);
  const auto& transfers = phase.inputs->transfers;
  const uint64_t link = dependency_cycles(transfers[0], timings[0], transfers[1], timings[1]);
  EXPECT_EQ(link, 154u);
  const PhaseBounds b = phase.bounds();
  EXPECT_EQ(b.hazard.cycles, 154u + timings[1].busy_until);
  // The schedule places transfer 1 exactly where the link says.
  const ScheduledPending s = phase.optimized();
  const auto o = offsets(phase, s.schedule);
  EXPECT_EQ(o[1], o[0] + 154u);
  EXPECT_GE(s.schedule.horizon, b.phase());
}

TEST(RelativeTiming, EveryPlacementKeepsItsTransfersWindows) {
  // Differential: in real schedules of random phases (multicasts, paired
  // transfers, loopbacks, point-to-point routes), every placed transfer's
  // send, sender horizon, pointers, payload ends and receive horizons lie at
  // its offset plus its relative timing, whatever the tiles held before.
  std::mt19937_64 rng(7);
  uint64_t checked = 0;
  for (int round = 0; round < 40; ++round) {
    const uint16_t tiles = 4 + rng() % 8;
    const auto list = testing::random_transfers(rng, tiles, 3 + rng() % 14);
    auto pending = pending_from_problem({1, list}, tiles);
    ASSERT_TRUE(pending) << pending.error().display();
    if (!check_paired_partners(1, *pending, tiles)) continue;  // the last tile of an odd count
    Phase phase(tiles, list);
    const auto scheduled = optimize_pending_schedule(phase.topology, *phase.inputs);
    if (!scheduled) continue;  // some random phases have no encodable schedule
    const auto timings = *relative_timings(phase.topology, *phase.inputs);
    const auto activities = scheduled->schedule.activities(phase.inputs->transfers);
    const std::vector<uint32_t> offset = offsets(phase, scheduled->schedule);
    for (const auto& tile : activities) {
      for (const auto& a : tile) {
        const RelativeTiming& r = timings[a.transfer];
        const uint32_t o = offset[a.transfer];
        const auto& t = phase.inputs->transfers[a.transfer];
        if (a.kind == ExchangeActivityKind::Send) {
          EXPECT_EQ(a.end, o + r.send_end);
          EXPECT_EQ(a.memory_end, o + r.sender_horizon);
        } else if (a.kind == ExchangeActivityKind::Receive) {
          // A tile is one destination of a transfer at most.
          std::size_t i = 0;
          while (t.destinations[i].address != a.address ||
                 &tile != &activities[t.destinations[i].tile]) {
            ++i;
          }
          EXPECT_EQ(a.start, o + r.receives[i].pointer);
          EXPECT_EQ(a.end, o + r.receives[i].payload_end);
          EXPECT_EQ(a.memory_end, o + r.receives[i].horizon);
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 500u);
}

}  // namespace
}  // namespace tessel::codegen::exchange::analysis
