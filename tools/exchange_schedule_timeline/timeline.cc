/*
 * Reduces a scheduled phase to figures that can be checked without drawing. These are a default
 * view of the whole phase, a busy level per bucket, a raster of cell states and levels per tile
 * and bucket, the endpoint lower bound with the tile that sets it, and a summary. build_raster
 * clips each tile's activities to the view. It marks send and receive coverage with difference
 * counts and measures busy cycles from the merged intervals split at bucket edges. summarize
 * combines endpoint_bound_tile and busy_cycles with the tile horizons.
 */
#include "tools/exchange_schedule_timeline/timeline.h"

#include <algorithm>
#include <limits>

#include "codegen/exchange/scheduler/scheduling_problem.h"

namespace tessel::timeline {

using codegen::exchange::ExchangeActivity;
using codegen::exchange::ExchangeActivityKind;

TimelineView whole_phase_view(const PhysicalExchangePhase& result) {
  TimelineView view;
  const std::size_t tiles = result.tile_horizons.size();
  view.last_tile = tiles == 0 ? 0 : static_cast<uint16_t>(tiles - 1);
  const uint64_t last = std::max(result.horizon, result.endpoint_lower_bound);
  // A line drawn on the plot's right border would be hard to see.
  view.end_cycle = last + std::max<uint64_t>(1, last / 50);
  return view;
}

// Linear search for the smallest level l with l^2 * bucket >= busy * 64. For 1 busy cycle of 2: 5
// * 5 * 2 = 50 < 64, but 6 * 6 * 2 = 72 >= 64, so the level is 6. Zero busy cycles stop at 0, and
// a fully busy bucket reaches 8.
uint8_t busy_level(uint64_t busy_cycles, uint64_t bucket_cycles) {
  uint8_t level = 0;
  // Integer form of (level / 8)^2 < busy / bucket; both sides stay below 2^40.
  while (level < kFullLevel &&
         uint64_t{level} * level * bucket_cycles < busy_cycles * kFullLevel * kFullLevel) {
    ++level;
  }
  return level;
}

Raster build_raster(const PhysicalExchangePhase& result, const TimelineView& view,
                    uint32_t max_buckets) {
  Raster raster;
  raster.view = view;
  const uint64_t span = view.end_cycle - view.first_cycle;
  // Ceiling divisions. For a 1600-cycle span and 1000 max buckets, bucket_cycles is 2 and buckets
  // is 800. Recomputing buckets with the rounded width can use fewer than max_buckets.
  raster.bucket_cycles = (span + max_buckets - 1) / max_buckets;
  raster.buckets = static_cast<uint32_t>((span + raster.bucket_cycles - 1) / raster.bucket_cycles);
  // Computed in uint32 so that a view ending at tile 65535 still yields the right row count.
  raster.rows = uint32_t{view.last_tile} - view.first_tile + 1;
  raster.cells.assign(std::size_t{raster.rows} * raster.buckets, CellState::Idle);
  raster.levels.assign(raster.cells.size(), 0);

  const uint64_t first = view.first_cycle;
  const uint64_t end = raster.covered_end();
  const uint64_t width = raster.bucket_cycles;
  // Per direction, +1 at the first bucket an interval touches and -1 after the
  // last: a running sum then says which buckets are touched, at a cost that
  // does not grow with the length of the intervals.
  std::vector<int64_t> send(raster.buckets + 1), receive(raster.buckets + 1);
  std::vector<uint64_t> busy(raster.buckets);
  std::vector<std::pair<uint64_t, uint64_t>> intervals;
  for (uint32_t row = 0; row < raster.rows; ++row) {
    const uint16_t tile = static_cast<uint16_t>(view.first_tile + row);
    std::fill(send.begin(), send.end(), 0);
    std::fill(receive.begin(), receive.end(), 0);
    std::fill(busy.begin(), busy.end(), 0);
    intervals.clear();
    for (const ExchangeActivity& a : result.activities[tile]) {
      // Each activity is clipped to [first, covered_end). Empty or fully outside intervals are
      // dropped, so they neither mark nor add busy cycles.
      const uint64_t lo = std::max<uint64_t>(a.start, first);
      const uint64_t hi = std::min<uint64_t>(a.end, end);
      if (lo >= hi) continue;
      auto& counts = a.kind == ExchangeActivityKind::Receive ? receive : send;
      // For example, with first 0, width 2, lo 5 and hi 9: +1 at bucket 2 and -1 at bucket 8 / 2 +
      // 1 = 5, which marks buckets 2..4. An interval ending in the last bucket puts its -1 at
      // index `buckets`, hence the extra slot.
      ++counts[(lo - first) / width];
      --counts[(hi - 1 - first) / width + 1];
      intervals.emplace_back(lo, hi);
    }
    // Busy cycles per bucket from the union of the intervals: disjoint after
    // merging, so each bucket is visited once per interval that reaches it.
    std::sort(intervals.begin(), intervals.end());
    uint64_t covered_to = first;
    for (const auto& [start, stop] : intervals) {
      // Starting each interval at covered_to skips cycles already counted by an earlier,
      // overlapping interval. An interval wholly inside earlier ones is skipped.
      uint64_t lo = std::max(start, covered_to);
      if (stop <= lo) continue;
      covered_to = stop;
      while (lo < stop) {
        const uint64_t b = (lo - first) / width;
        const uint64_t bucket_end = first + (b + 1) * width;
        const uint64_t to = std::min(stop, bucket_end);
        busy[b] += to - lo;
        lo = to;
      }
    }
    const uint64_t tile_end = result.tile_horizons[tile];
    int64_t sending = 0, receiving = 0;
    CellState* cells = raster.cells.data() + std::size_t{row} * raster.buckets;
    uint8_t* levels = raster.levels.data() + std::size_t{row} * raster.buckets;
    for (uint32_t b = 0; b < raster.buckets; ++b) {
      levels[b] = busy_level(busy[b], width);
      sending += send[b];
      receiving += receive[b];
      // Default Idle stays unless a running count is positive. A bucket becomes Finished only with
      // no activity and a start at or after the tile's end, so a bucket that straddles the tile's
      // end remains Idle.
      if (sending > 0 && receiving > 0) {
        cells[b] = CellState::Both;
      } else if (sending > 0) {
        cells[b] = CellState::Send;
      } else if (receiving > 0) {
        cells[b] = CellState::Receive;
      } else if (raster.bucket_start(b) >= tile_end) {
        cells[b] = CellState::Finished;
      }
    }
  }
  return raster;
}

// Adds each transfer's cycles to its source's send total, and also to its paired partner's if
// there is one. The cycles go to every destination's receive total. The strict > keeps the
// lowest-numbered tile on ties. When every total is 0, `tile` stays empty and `cycles` is 0. The
// total is clamped to the uint32 range.
BoundTile endpoint_bound_tile(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  std::vector<uint64_t> send(tile_count, 0), receive(tile_count, 0);
  for (const PendingTransfer& p : transfers) {
    const uint64_t c = codegen::exchange::transfer_cycles(p);
    send[p.source] += c;
    if (p.partner) send[*p.partner] += c;
    for (const auto& d : p.destinations) receive[d.tile] += c;
  }
  BoundTile bound;
  uint64_t most = 0;
  for (uint16_t t = 0; t < tile_count; ++t) {
    const uint64_t busier = std::max(send[t], receive[t]);
    if (busier > most) {
      most = busier;
      bound.tile = t;
      bound.send_cycles = send[t];
      bound.receive_cycles = receive[t];
    }
  }
  bound.cycles = static_cast<uint32_t>(std::min<uint64_t>(most, 0xFFFFFFFFu));
  return bound;
}

std::vector<uint64_t> busy_cycles(const PhysicalExchangePhase& result) {
  std::vector<uint64_t> busy(result.activities.size(), 0);
  std::vector<std::pair<uint32_t, uint32_t>> intervals;
  for (std::size_t t = 0; t < result.activities.size(); ++t) {
    intervals.clear();
    for (const ExchangeActivity& a : result.activities[t]) {
      if (a.start < a.end) intervals.emplace_back(a.start, a.end);
    }
    std::sort(intervals.begin(), intervals.end());
    uint64_t total = 0;
    // This is the same union-of-intervals count as in build_raster, taken over the whole phase
    // with no bucket splitting.
    uint32_t covered_to = 0;  // intervals below this cycle are already counted
    for (const auto& [start, stop] : intervals) {
      const uint32_t from = std::max(start, covered_to);
      if (stop > from) {
        total += stop - from;
        covered_to = stop;
      }
    }
    busy[t] = total;
  }
  return busy;
}

// Busy fractions are taken against the phase horizon and are 0 when the horizon is 0. The mean
// includes idle tiles. Only tiles with a positive horizon can be listed; they are ordered by later
// end, then by lower tile number, and the first last_count are kept. For example, horizons {5, 9,
// 9, 0} with last_count 2 give tiles 1 and 2.
TimelineSummary summarize(const PhysicalExchangePhase& result, uint64_t transfer_count,
                          std::span<const PendingTransfer> transfers, std::size_t last_count) {
  TimelineSummary summary;
  summary.phase = result.phase;
  summary.tiles = static_cast<uint16_t>(result.tile_horizons.size());
  summary.transfers = transfer_count;
  summary.horizon = result.horizon;
  summary.bound = endpoint_bound_tile(transfers, summary.tiles);

  const std::vector<uint64_t> busy = busy_cycles(result);
  const auto fraction = [&](uint64_t cycles) {
    return result.horizon == 0 ? 0.0 : static_cast<double>(cycles) / result.horizon;
  };
  double total = 0;
  for (uint64_t b : busy) total += fraction(b);
  summary.mean_busy_fraction = busy.empty() ? 0.0 : total / static_cast<double>(busy.size());

  std::vector<uint16_t> order;
  for (uint16_t t = 0; t < summary.tiles; ++t) {
    if (result.tile_horizons[t] > 0) order.push_back(t);
  }
  const auto later = [&](uint16_t a, uint16_t b) {
    if (result.tile_horizons[a] != result.tile_horizons[b]) {
      return result.tile_horizons[a] > result.tile_horizons[b];
    }
    return a < b;
  };
  const std::size_t shown = std::min(last_count, order.size());
  std::partial_sort(order.begin(), order.begin() + shown, order.end(), later);
  for (std::size_t i = 0; i < shown; ++i) {
    const uint16_t t = order[i];
    summary.last_tiles.push_back(TileEnd{t, result.tile_horizons[t], busy[t], fraction(busy[t])});
  }
  return summary;
}

}  // namespace tessel::timeline
