/*
 * These tests drive schedule_exchange_problem through `run`, which schedules a phase, checks the
 * result with validate_exchange_schedule and turns the outcome into a string: "ok", or the text of
 * the first error. The cases cover an empty phase, the tile-count bounds, a paired partner past
 * the last tile, how receive bases are chosen, and whether scheduling is repeatable and its
 * horizon lies between its bounds.
 */
#include "codegen/exchange/scheduler/driver.h"

#include <gtest/gtest.h>

#include <random>

#include "codegen/exchange/scheduler/pipeline.h"
#include "codegen/exchange/validation/validate.h"

namespace tessel::codegen::exchange {
namespace {

constexpr auto W = ExchangeItemWidth::Word32;
constexpr auto P = ExchangeItemWidth::Paired64;

// A scheduling error is returned before validation runs. `out` is written only when both steps
// succeed, so a failed case leaves the caller's phase untouched.
std::string run(uint16_t tiles, const ExchangeScheduleProblem& problem,
                PhysicalExchangePhase* out = nullptr) {
  auto r = schedule_exchange_problem(tiles, problem);
  if (!r) return r.error().display();
  if (auto v = validate_exchange_schedule(tiles, problem, *r); !v) return v.error().display();
  if (out) *out = std::move(*r);
  return "ok";
}

TEST(ScheduleExchangeProblem, EmptyPhaseLeavesEveryTileIdle) {
  PhysicalExchangePhase r;
  // Phase 5 with no transfers: every tile is inactive, gets the same one-word program and has
  // horizon 0.
  ASSERT_EQ(run(3, {5, {}}, &r), "ok");
  EXPECT_EQ(r.active, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(r.programs, (std::vector<std::vector<uint32_t>>(3, {0x43a00000})));
  EXPECT_EQ(r.tile_horizons, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(r.horizon, 0u);
  EXPECT_EQ(r.phase, 5u);
  EXPECT_EQ(r.activities, std::vector<std::vector<ExchangeActivity>>(3));
}

TEST(ScheduleExchangeProblem, TileCountOutsideTopology) {
  // 0 and 1473 are both rejected, while 1472 on the next line passes, so 1..1472 is the accepted
  // range.
  for (uint16_t tiles : {uint16_t{0}, uint16_t{1473}}) {
    EXPECT_EQ(run(tiles, {1, {}}),
              fmt::format("invalid exchange-schedule snapshot: tile count {} is outside the TARN "
                          "topology",
                          tiles));
  }
  EXPECT_EQ(run(1472, {1, {}}), "ok");
}

// With 47 tiles, the two paired transfers from source 46 are reported with partner tile 47. Only
// transfer 1, the first of them, appears in the expected message.
TEST(ScheduleExchangeProblem, PairedPartnerOutsideThePhaseIsReported) {
  const ExchangeScheduleProblem problem{3,
                                        {{0, {0}, {{1, 0x100}}, 16, W},
                                         {46, {0x8000}, {{44, 0x8000}, {45, 0x8000}}, 128, P},
                                         {46, {0x9000}, {{44, 0x9000}, {45, 0x9000}}, 128, P}}};
  EXPECT_EQ(run(47, problem),
            "invalid exchange-schedule snapshot: phase 3 transfer 1 has paired partner tile 47 "
            "outside 0..47");
}

TEST(ReceiveConfiguration, BasesOnlyForSingleNamedTiles) {
  auto pending = pending_from_problem({1,
                                       {{0, {0}, {{2, 0x2000}}, 4, W},
                                        {0, {0}, {{3, 0x100}}, 4, W},
                                        {1, {0}, {{3, 0x200}}, 4, W},
                                        {1, {0}, {{4, 0x300}, {5, 0x300}}, 4, W}}},
                                      6);
  ASSERT_TRUE(pending);
  auto config = receive_configuration(*pending, 6);
  ASSERT_TRUE(config);
  // Tile 3 receives two transfers, and tiles 4 and 5 receive one each from the multicast.
  EXPECT_EQ(config->incoming_counts, (std::vector<uint64_t>{0, 0, 1, 2, 1, 1}));
  // Only tile 2 gets a base: it receives exactly one transfer, and that transfer names it alone.
  // Tile 3 has two incoming transfers and tiles 4 and 5 share a multicast, so their bases stay 0.
  EXPECT_EQ(config->incoming_bases, (std::vector<uint32_t>{0, 0, 0x2000, 0, 0, 0}));
}

TEST(ScheduleExchangeProblem, SmallPhasesScheduleValidateAndRepeat) {
  const std::vector<std::pair<uint16_t, ExchangeScheduleProblem>> cases = {
      {4, {7, {{0, {4096}, {{1, 8192}}, 16, W}}}},
      {4, {7, {{0, {0}, {{1, 0}}, 100, W}, {0, {0x4000}, {{1, 0x4000}}, 100, W}}}},
      {4, {7, {{0, {0}, {{1, 0x4000}, {2, 0x4000}, {3, 0x4000}}, 300, W}}}},
      {4, {7, {{0, {0}, {{0, 0x4000}, {1, 0x4000}}, 64, W}}}},
      {4, {7, {{0, {0}, {{2, 0}, {3, 0}}, 256, P}}}},
      {8,
       {7,
        {{0, {0}, {{1, 0x100}}, 40, W},
         {1, {0x100}, {{2, 0x100}}, 40, W},
         {2, {0x100, 0x200}, {{3, 0x100}, {4, 0x100}}, 40, W},
         {5, {0}, {{1, 0x100}}, 8, W}}}},
  };
  for (const auto& [tiles, problem] : cases) {
    PhysicalExchangePhase first, second;
    ASSERT_EQ(run(tiles, problem, &first), "ok");
    ASSERT_EQ(run(tiles, problem, &second), "ok");
    // Two runs of the same problem must give identical output, so scheduling has to be
    // deterministic.
    EXPECT_TRUE(identical_output(first, second));
    EXPECT_GE(first.horizon, first.endpoint_lower_bound);
    // The final horizon may not be worse than the horizon recorded before improvement, nor better
    // than the endpoint-work bound.
    EXPECT_LE(first.horizon, first.initial_horizon);
  }
}

}  // namespace
}  // namespace tessel::codegen::exchange
