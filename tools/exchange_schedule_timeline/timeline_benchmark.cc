// What a picture costs beside scheduling, for a phase the size of a
// 40,000-transfer broadcast on 1472 tiles: 1.3 million receive intervals and
// 40,000 sends over 21 million cycles. None of these may grow with the
// length of the intervals or the number of cycles, only with their count and
// the number of cells.
#include <benchmark/benchmark.h>

#include "tools/exchange_schedule_timeline/picture.h"
#include "tools/exchange_schedule_timeline/timeline.h"

namespace tessel::timeline {
namespace {

using codegen::exchange::ExchangeActivity;
using codegen::exchange::ExchangeActivityKind;

// Built once, on first call, as a function-local static, so each benchmark times only the work
// under test and never the generation. Each of the 1472 tiles gets 900 receives and 27 sends,
// which makes 1,324,800 receives and 39,744 sends over a horizon of 21.3 million cycles.
const PhysicalExchangePhase& broadcast_sized_phase() {
  static const PhysicalExchangePhase phase = [] {
    constexpr uint16_t kTiles = 1472;
    constexpr uint32_t kHorizon = 21'300'000;
    PhysicalExchangePhase p;
    p.activities.resize(kTiles);
    p.tile_horizons.assign(kTiles, kHorizon);
    p.horizon = kHorizon;
    p.endpoint_lower_bound = 5'400'000;
    uint64_t state = 1;
    // This is a 64-bit linear congruential step with a fixed seed of 1, so every run builds the
    // same phase. next(below) takes the high bits modulo `below`, which gives a value in [0,
    // below).
    const auto next = [&state](uint32_t below) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      return static_cast<uint32_t>((state >> 33) % below);
    };
    for (uint16_t t = 0; t < kTiles; ++t) {
      for (int i = 0; i < 900; ++i) {
        // A start below kHorizon - 2000 and a length of 1 to 1500 cycles end every receive at most
        // 500 cycles before the horizon.
        const uint32_t start = next(kHorizon - 2000);
        ExchangeActivity a{.start = start, .end = start + 1 + next(1500)};
        a.kind = ExchangeActivityKind::Receive;
        p.activities[t].push_back(a);
      }
      for (int i = 0; i < 27; ++i) {
        const uint32_t start = next(kHorizon - 5000);
        // The kind is left at its default, which is not Receive, and the raster shows every
        // non-Receive kind as a send. Its 1 to 4000 cycles end before kHorizon - 1000.
        p.activities[t].push_back(ExchangeActivity{.start = start, .end = start + next(4000) + 1});
      }
    }
    return p;
  }();
  return phase;
}

void BM_Summary(benchmark::State& state) {
  const PhysicalExchangePhase& p = broadcast_sized_phase();
  // With an empty pending list the bound tile stays unset, as the summary test shows.
  for (auto _ : state) benchmark::DoNotOptimize(summarize(p, 40000, {}));
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

void BM_Raster(benchmark::State& state) {
  const PhysicalExchangePhase& p = broadcast_sized_phase();
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_raster(p, whole_phase_view(p), kMaxColumns));
  }
}
BENCHMARK(BM_Raster)->Unit(benchmark::kMillisecond);

void BM_Render(benchmark::State& state) {
  const PhysicalExchangePhase& p = broadcast_sized_phase();
  // The summary and the raster are built outside the loop, so only render_picture is timed.
  const TimelineSummary summary = summarize(p, 40000, {});
  const Raster raster = build_raster(p, whole_phase_view(p), kMaxColumns);
  // range(0) carries the PictureFormat that each Arg below registers.
  const auto format = static_cast<PictureFormat>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const PictureBytes out = render_picture(raster, summary, format);
    bytes = out.bytes.size();
    benchmark::DoNotOptimize(out);
  }
  // Reports the size of the last picture rendered, in KiB.
  state.counters["fileKiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_Render)
    ->Arg(static_cast<int>(PictureFormat::Png))
    ->Arg(static_cast<int>(PictureFormat::Svg))
    ->Arg(static_cast<int>(PictureFormat::Pdf))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessel::timeline
